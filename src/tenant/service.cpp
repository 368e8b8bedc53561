#include "tenant/service.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_kind.h"
#include "core/text.h"
#include "tenant/internal.h"
#include "tenant/state_move.h"

namespace steerd::tenant {
namespace {

using internal::InTransaction;

// The hosting kind the text names; refused (kValidation) when it names none.
Result<HostingKind> CheckHostingKind(const std::string& kind) {
  if (auto parsed = ParseHostingKind(kind)) return *parsed;
  return Fail(ErrorKind::kValidation, "unknown hostingKind " + Quote(kind));
}

// How long a wait for a tenant's work lock lasts at most under the context:
// kTenantWorkWait, unless the caller's deadline or the bound on each of its
// database statements (the lock is waited for by one statement) comes first.
std::chrono::seconds WorkWaitUnder(const Context& ctx) {
  std::chrono::nanoseconds wait = kTenantWorkWait;
  if (auto left = ctx.Remaining()) wait = std::min(wait, *left);
  if (auto statement = ctx.StatementTimeout()) {
    wait = std::min<std::chrono::nanoseconds>(wait, *statement);
  }
  return std::chrono::round<std::chrono::seconds>(wait);
}

// What kept a refused caller from the work lock, as the refusal says it:
// the wait ran to its bound, or the caller's own deadline cut it short, and
// then its length says nothing (a deadline all but spent leaves none).
std::string HeldByOtherWork(const Context& ctx, std::chrono::seconds wait) {
  if (ctx.Done()) return "still held by other work when the request ran out of time";
  return fmt::format("held by other work for {} s", wait.count());
}

}  // namespace

Result<db::Tenant> Service::Create(const Context& ctx, const CreateInput& in) {
  const std::string kind = in.HostingKind.empty() ? std::string(kHostingHosted) : in.HostingKind;
  auto hosting = CheckHostingKind(kind);
  if (!hosting) return Fail(hosting.error());
  return InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx& tx) -> Result<db::Tenant> {
    if (auto st = internal::CheckInstanceFree(tx, tq, ctx, in.Slug); !st) {
      return Fail(st.error());
    }
    std::optional<std::string> tunnel_ip;
    if (*hosting == HostingKind::kSelfHost) {
      auto ip = internal::AllocateTunnelAddress(tx, tq, ctx);
      if (!ip) return Fail(ip.error());
      tunnel_ip = *ip;
    }
    const int64_t now = NowMillis();
    db::CreateTenantParams p;
    p.ID = NewID();
    p.Slug = in.Slug;
    p.DisplayName = in.DisplayName;
    p.State = std::string(kStateProvisioning);
    p.HostingKind = kind;
    p.Kind = std::string(kKindTenant);
    p.CreatedAt = now;
    p.UpdatedAt = now;
    p.TunnelIp = tunnel_ip;
    auto created = tq.tenants.CreateTenant(ctx, p);
    if (!created && IsUniqueViolation(created.error())) {
      return Fail(ErrorKind::kConflict, fmt::format("slug {} already in use", Quote(in.Slug)));
    }
    return created;
  });
}

Result<db::Tenant> Service::Get(const Context& ctx, const std::string& id) {
  auto t = q_.tenants.GetTenant(ctx, id);
  if (!t && IsNoRows(t.error())) return Fail(ErrorKind::kNotFound, "tenant " + id);
  return t;
}

Result<std::optional<db::Tenant>> Service::BySlug(const Context& ctx, const std::string& slug) {
  auto t = q_.tenants.GetTenantBySlug(ctx, slug);
  if (t) return std::optional<db::Tenant>(std::move(*t));
  if (t.error().Is(ErrorKind::kNoRows)) return std::optional<db::Tenant>();
  return Fail(t.error());
}

Result<TenantPage> Service::List(const Context& ctx, const std::optional<std::string>& state,
                                 int32_t limit, int32_t offset) {
  auto tenants = q_.tenants.ListTenants(ctx, db::ListTenantsParams{state, offset, limit});
  if (!tenants) return Fail(tenants.error());
  auto total = q_.tenants.CountTenants(ctx, state);
  if (!total) return Fail(total.error());
  return TenantPage{std::move(*tenants), *total};
}

Result<db::Tenant> Service::Update(const Context& ctx, const std::string& id,
                                   const UpdateInput& in) {
  auto current = Get(ctx, id);
  if (!current) return current;
  const std::string name = in.DisplayName.value_or(current->DisplayName);
  const std::string kind = in.HostingKind.value_or(current->HostingKind);
  auto hosting = CheckHostingKind(kind);
  if (!hosting) return Fail(hosting.error());
  return InTransaction(*db_, q_, ctx, [&](db::Queries& tq, dbx::Tx& tx) -> Result<db::Tenant> {
    std::optional<std::string> tunnel_ip;
    if (*hosting == HostingKind::kSelfHost) {
      if (current->TunnelIp) {
        tunnel_ip = current->TunnelIp;
      } else {
        auto ip = internal::AllocateTunnelAddress(tx, tq, ctx);
        if (!ip) return Fail(ip.error());
        tunnel_ip = *ip;
      }
    }
    return tq.tenants.UpdateTenant(ctx,
                                   db::UpdateTenantParams{id, name, kind, NowMillis(), tunnel_ip});
  });
}

Result<db::Tenant> Service::SetWgPublicKey(const Context& ctx, const std::string& id,
                                           const std::string& key) {
  std::optional<std::string> stored;
  if (!key.empty()) stored = key;
  auto t =
      q_.tenants.SetTenantWgPublicKey(ctx, db::SetTenantWgPublicKeyParams{id, stored, NowMillis()});
  if (!t && IsNoRows(t.error())) return Fail(ErrorKind::kNotFound, "tenant " + id);
  return t;
}

Result<db::Tenant> Service::Transition(const Context& ctx, const std::string& id,
                                       const TenantState& target) {
  auto current = Get(ctx, id);
  if (!current) return current;
  if (auto st = CheckTransition(TenantState(current->State), target); !st) {
    return Fail(st.error());
  }
  // Held until the state is written: a pass's work on the tenant has ended
  // by then, and a pass that comes to the tenant later reads it archived
  // and leaves it.
  std::optional<TenantWorkHold> hold;
  if (target == kStateArchived) {
    auto held = HoldAgainstPasses(ctx, *current, "archive");
    if (!held) return Fail(held.error());
    hold.emplace(std::move(*held));
    if (auto archived = ArchiveSnapshotsOf(ctx, id, "archive"); !archived) {
      return Fail(archived.error());
    }
  }
  // Written only over the state that was checked: a move that raced this
  // one (an archive beside a suspend) is not undone.
  return MoveState(q_.tenants, ctx, *current, target.Value(), MoveRule::kStateMachine);
}

Result<db::Tenant> Service::ArchiveHeld(const Context& ctx, const db::Tenant& tenant,
                                        std::string_view operation) {
  auto held = HoldAgainstPasses(ctx, tenant, operation);
  if (!held) return Fail(held.error());
  // Read again under the lock: the pass it waited for may have moved it.
  auto now = Get(ctx, tenant.ID);
  if (!now) return now;
  return MoveState(q_.tenants, ctx, *now, kStateArchived, MoveRule::kDirect);
}

Result<TenantWorkHold> Service::HoldAgainstPasses(const Context& ctx, const db::Tenant& tenant,
                                                  std::string_view operation) {
  const std::string holder = fmt::format(
      "{} {}",
      std::string_view("aeiou").find(operation.substr(0, 1)) != std::string_view::npos ? "an" : "a",
      operation);
  const std::chrono::seconds wait = WorkWaitUnder(ctx);
  auto held =
      TenantWorkHold::Take(*db_, Context::WithTimeout(ctx, kTenantWorkWait), tenant.ID, holder);
  if (held) return held;
  if (!held.error().Is(ErrorKind::kConflict)) {
    return Wrap(held.error(), "hold the tenant against reconcile passes");
  }
  // Told apart, since a pass's work ends on its own and another request's
  // may be the caller's own repeat.
  const std::string who = TenantWorkHold::WhoHolds(*db_, tenant.ID);
  if (who.empty()) {
    return Fail(ErrorKind::kConflict, fmt::format("tenant {} was {}; try the {} again", tenant.Slug,
                                                  HeldByOtherWork(ctx, wait), operation));
  }
  if (who == kPassHolder) {
    return Fail(ErrorKind::kConflict,
                fmt::format("a reconcile pass is still working on tenant {}; try the {} again "
                            "when the pass is done",
                            tenant.Slug, operation));
  }
  return Fail(ErrorKind::kConflict,
              fmt::format("{} of tenant {} is still under way; try the {} again when it is done",
                          who, tenant.Slug, operation));
}

Result<std::vector<db::Tenant>> Service::SnapshotsOf(const Context& ctx,
                                                     const std::string& source_id) {
  return q_.snapshots.ListSnapshotTenantsBySource(ctx, source_id);
}

Result<std::vector<db::Tenant>> Service::ArchiveSnapshotsOf(const Context& ctx,
                                                            const std::string& source_id,
                                                            std::string_view operation) {
  auto copies = SnapshotsOf(ctx, source_id);
  if (!copies) return copies;
  std::vector<db::Tenant> moved;
  for (const auto& copy : *copies) {
    if (copy.State == kStateArchived) continue;
    // Each copy's own lock: a pass provisioning the copy holds that one,
    // not its source's.
    auto updated = ArchiveHeld(ctx, copy, operation);
    if (!updated && updated.error().Is(ErrorKind::kNotFound)) continue;  // erased meanwhile
    if (!updated) {
      return Wrap(updated.error(), fmt::format("archive snapshot instance {}", copy.Slug));
    }
    moved.push_back(std::move(*updated));
  }
  return moved;
}

Result<std::vector<db::TenantRoute>> Service::Routes(const Context& ctx,
                                                     const std::string& tenant_id) {
  return q_.routes.ListRoutesByTenant(ctx, tenant_id);
}

Status Service::ReportVersion(const Context& ctx, const std::string& id,
                              const std::string& version) {
  return q_.tenants.SetTenantReportedVersion(
      ctx, db::SetTenantReportedVersionParams{id, version, NowMillis()});
}

Result<db::TenantDeployment> Service::Deployment(const Context& ctx, const std::string& tenant_id) {
  auto d = q_.deployments.GetDeploymentByTenant(ctx, tenant_id);
  if (!d && IsNoRows(d.error())) {
    return Fail(ErrorKind::kNotFound, "deployment for tenant " + tenant_id);
  }
  return d;
}

Result<db::TenantDeployment> Service::SetImagePin(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& image) {
  if (auto d = Deployment(ctx, tenant_id); !d) return d;
  std::optional<std::string> pin;
  if (std::string_view trimmed = TrimSpace(image); !trimmed.empty()) pin = std::string(trimmed);
  return q_.deployments.SetDeploymentImagePin(
      ctx, db::SetDeploymentImagePinParams{tenant_id, pin, NowMillis()});
}

}  // namespace steerd::tenant
