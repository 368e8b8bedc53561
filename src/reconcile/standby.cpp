#include "reconcile/standby.h"

#include <fmt/core.h>

#include <utility>

#include "core/id.h"
#include "core/tenant_kind.h"
#include "core/tenant_state.h"
#include "reconcile/held.h"

namespace steerd::reconcile {
namespace {

// At most this many tenants are stopped or started per pass; the next pass
// goes on with the rest.
constexpr int32_t kStandbyBatch = 100;

// The error a stop is recorded with until its workloads are known stopped:
// a pass cut short, or whose lock was lost, before it knew leaves it, and
// the tenant is listed and stopped again whatever the edge does.
constexpr std::string_view kStopNotConfirmed =
    "the stop of its workloads is not confirmed; the next pass tries it again";

}  // namespace

std::string Standby::Cursor() {
  std::lock_guard lock(mu_);
  return after_;
}

void Standby::SetCursor(std::string slug) {
  std::lock_guard lock(mu_);
  after_ = std::move(slug);
}

Status Standby::Reconcile(const Context& ctx) {
  auto rows = p_.q.deployments.ListStandbyDeployments(ctx, {kStandbyBatch, Cursor()});
  if (!rows) return Wrap(rows.error(), "list tenants to stop or start again");
  // A full batch may have left tenants after it; a shorter one read to the
  // end, and the next pass starts from the first again.
  SetCursor(static_cast<int32_t>(rows->size()) < kStandbyBatch ? std::string()
                                                               : rows->back().tenant.Slug);
  ErrorList errs;
  std::vector<const db::Tenant*> recorded;
  std::vector<Start> starts;
  for (const auto& row : *rows) {
    const db::Tenant& t = row.tenant;
    if (!NotToRun(t.State)) {
      starts.push_back({t, row.deployment});
      continue;
    }
    auto rec = RecordStopped(ctx, t);
    if (!rec) {
      errs.Add(rec.error().Wrap(TenantLabel(t)));
    } else if (*rec) {
      recorded.push_back(&t);
    }
  }
  if (!recorded.empty()) StopRecorded(ctx, recorded, starts, errs);
  for (const Start& s : starts) {
    if (auto st = StartAgain(ctx, s); !st) {
      errs.Add(st.error().Wrap("start again").Wrap(TenantLabel(s.tenant)));
    }
  }
  return errs.Result();
}

Result<bool> Standby::RecordStopped(const Context& ctx, const db::Tenant& t) {
  bool recorded = false;
  auto st = WhileHeld(p_, ctx, t, [&](const StillHeld& held) -> Status {
    if (auto st = held(); !st) return st;
    auto dep = p_.q.deployments.SetDeploymentStopped(
        ctx, {t.ID, NowMillis(), std::string(kStopNotConfirmed)});
    if (!dep) {
      if (!dep.error().Is(ErrorKind::kNoRows)) {
        return Wrap(dep.error(), "record deployment stopped");
      }
      p_.Logf("reconcile: {} is to run again; its workloads are left running", TenantLabel(t));
      return {};
    }
    recorded = true;
    return {};
  });
  if (!st) return Fail(st.error());
  return recorded;
}

void Standby::StopRecorded(const Context& ctx, const std::vector<const db::Tenant*>& recorded,
                           std::vector<Start>& starts, ErrorList& errs) {
  // Off the edge before their units stop: a visitor meanwhile is told the
  // host is unknown, never that it fails. An edge that cannot load keeps
  // serving its last document, and the prune waits for one that loads: the
  // units stop all the same, and the host answers 502 from the stale route
  // until a load takes the route off.
  bool off_edge = true;
  if (p_.edge) {
    if (auto st = p_.edge->Sync(ctx); !st) {
      off_edge = false;
      errs.Add(st.error().Wrap(
          "take the tenants to stop off the edge; their workloads are stopped all the same"));
    }
  }
  std::vector<std::string> ids;
  for (const db::Tenant* t : recorded) {
    ids.push_back(t->ID);
    auto st = WhileHeld(p_, ctx, *t, [&](const StillHeld& held) -> Status {
      if (auto st = held(); !st) return st;
      if (auto st = p_.node->Stop(ctx, t->Slug); !st) {
        Error err = st.error().Wrap("stop workloads");
        if (auto rec = RecordStopOutcome(ctx, *t, err.Message()); !rec) {
          return Wrap(rec.error(), err.Message() + "; and");
        }
        return std::unexpected(std::move(err));
      }
      if (auto rec = RecordStopOutcome(ctx, *t, std::nullopt); !rec) return rec;
      p_.Logf("reconcile: {} is {}: its workloads are stopped and its routes {}", TenantLabel(*t),
              t->State, off_edge ? "off the edge" : "leave the edge at its next load");
      return {};
    });
    if (!st) errs.Add(st.error().Wrap(TenantLabel(*t)));
  }
  // A reactivation takes no work lock: one that came while the stops ran
  // is answered now rather than a whole interval later.
  auto now = p_.q.tenants.ListTenantsByIDs(ctx, ids);
  if (!now) {
    errs.Add(now.error().Wrap("read the stopped tenants again"));
    return;
  }
  for (const db::Tenant& t : *now) {
    if (t.State != kStateActive) continue;
    auto dep = p_.q.deployments.GetDeploymentByTenant(ctx, t.ID);
    if (!dep) {
      errs.Add(dep.error().Wrap("read deployment").Wrap(TenantLabel(t)));
      continue;
    }
    if (dep->ActualState != db::kDeploymentStopped) continue;
    p_.Logf("reconcile: {} was made active again while its workloads stopped; started again now",
            TenantLabel(t));
    starts.push_back({t, std::move(*dep)});
  }
}

// The stop's error, or none once its workloads are stopped. A tenant made
// active meanwhile is left to its start, whose outcome is recorded instead.
Status Standby::RecordStopOutcome(const Context& ctx, const db::Tenant& t,
                                  std::optional<std::string> error) {
  auto dep = p_.q.deployments.SetStoppedDeploymentError(ctx, {t.ID, std::move(error), NowMillis()});
  if (!dep && !dep.error().Is(ErrorKind::kNoRows)) {
    return Wrap(dep.error(), "record the outcome of the stop");
  }
  return {};
}

Status Standby::StartAgain(const Context& ctx, const Start& s) {
  const db::Tenant& t = s.tenant;
  if (ParseHostingKind(t.HostingKind) != HostingKind::kSelfHost) {
    return rollout_.StartGeneration(ctx, t, s.deployment);
  }
  // Nothing of a self-hosted tenant runs here: it is reached through its
  // tunnel again, and its workloads, run by its owner, are not observed.
  return WhileHeld(p_, ctx, t, [&](const StillHeld& held) -> Status {
    auto failed = [this](const Context& c, const db::Tenant& tt, const std::string& actual,
                         const Error& err) {
      return rules_.RecordDeploymentError(c, tt, actual, err, db::kDeploymentStopped);
    };
    if (auto st = provisioner_.ReachSelfHosted(ctx, t, held, failed); !st) return st;
    if (auto st = held(); !st) return st;
    auto dep = p_.q.deployments.UpdateDeploymentActual(
        ctx, {t.ID, s.deployment.ActualImage, "unknown", std::nullopt, NowMillis()});
    if (!dep) return Wrap(dep.error(), "record deployment reached");
    return {};
  });
}

}  // namespace steerd::reconcile
