/*
 * Takes preview and other ephemeral tenants down in two stages: a deroute, and in a later pass the
 * drop of database and rows. ReconcilePreviewRetirements confirms its candidates first against
 * registry tags, then against branches; one that still has either is reset, the rest move one
 * stage on. ReconcileEphemeral moves archived tenants through the same stages, skipping the ids
 * the first method returned. PreviewDeroutedAt on the tenant row carries the stage from one pass
 * to the next, and ephemeral_after_ carries the place in the archived list.
 */
#include <fmt/core.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/id.h"
#include "core/quote.h"
#include "core/tenant_kind.h"
#include "naming/slug.h"
#include "reconcile/reconciler.h"

namespace steerd::reconcile {
namespace {

constexpr std::string_view kDefaultPreviewPrefix = "preview-";
// At most this many archived ephemeral tenants are torn down a step per
// pass; the next pass goes on with the rest.
constexpr int32_t kEphemeralBatch = 100;

std::string DecisionLine(std::string_view slug, std::string_view decision,
                         std::string_view reason) {
  // The reason stays unquoted because some callers append a further field to it, as in
  // "registry_list_error error=...", and quote that value themselves.
  return fmt::format("preview_retirement slug={} decision={} reason={}", Quote(slug), decision,
                     reason);
}

}  // namespace

void Reconciler::PrintPreviewDecision(const CollapsedLine& line) const {
  if (line.log) parts_.Logf("{}", line.line);
}

void Reconciler::LogPreviewDecision(std::string_view slug, std::string_view decision,
                                    std::string_view reason) {
  PrintPreviewDecision(preview_decisions_->Always(slug, DecisionLine(slug, decision, reason)));
}

// For keeps that can recur on every pass: the collapser, keyed by slug, decides through the line's
// log flag whether this one is printed.
void Reconciler::LogSteadyPreviewDecision(std::string_view slug, std::string_view reason) {
  PrintPreviewDecision(preview_decisions_->Observe(slug, DecisionLine(slug, "keep", reason)));
}

Status Reconciler::ResetPreviewRetirement(const Context& ctx, std::string_view reason,
                                          const db::Tenant& tenant) {
  // The row is written before the decision is logged, so a failed reset leaves no "keep" line
  // behind.
  auto t = parts_.q.tenants.ResetPreviewRetirementObservation(ctx, {tenant.ID, NowMillis()});
  if (!t) return Wrap(t.error(), fmt::format("reset preview retirement {}", tenant.Slug));
  LogPreviewDecision(tenant.Slug, "keep", reason);
  return {};
}

// The ids hold every listed candidate, kept ones included, and come back even beside a failure, so
// that ReconcileEphemeral can leave them all alone. Only a failed listing yields an empty set with
// an error.
std::pair<std::set<std::string>, Status> Reconciler::ReconcilePreviewRetirements(
    const Context& ctx) {
  auto grace =
      std::chrono::duration_cast<std::chrono::milliseconds>(parts_.cfg.PreviewRetirementGrace);
  // The cutoff is an instant in Unix milliseconds: with a grace of one hour (3,600,000) and a
  // clock at 10,000,000 it is 6,400,000.
  auto listed = parts_.q.tenants.ListPreviewRetirementCandidates(ctx, NowMillis() - grace.count());
  if (!listed) return {{}, Wrap(listed.error(), "list preview retirement candidates")};
  std::set<std::string> ids;
  for (const auto& t : *listed) ids.insert(t.ID);
  if (listed->empty()) return {ids, {}};
  auto keep_all = [&](const std::vector<db::Tenant>& tenants, std::string_view reason) {
    for (const auto& t : tenants) LogSteadyPreviewDecision(t.Slug, reason);
  };

  // Absence must be confirmed by both listings, so with either lister unset every candidate is
  // kept.
  if (!preview_tags_ || !preview_branches_) {
    keep_all(*listed, "external_confirmation_not_configured");
    return {ids, {}};
  }
  auto tags = preview_tags_->ListTags(ctx);
  if (!tags) {
    keep_all(*listed, "registry_list_error error=" + Quote(tags.error().Message()));
    return {ids, Wrap(tags.error(), "confirm preview registry tags")};
  }
  // An empty registry is far likelier an outage than every preview gone.
  if (tags->empty()) {
    keep_all(*listed, "empty_registry_listing");
    return {ids, {}};
  }
  std::string_view prefix = preview_prefix_.empty() ? kDefaultPreviewPrefix : preview_prefix_;
  std::set<std::string, std::less<>> tagged;
  for (std::string_view tag : *tags) {
    // The tag must be longer than the prefix, so a bare "preview-" adds no empty slug;
    // "preview-login" adds "login".
    if (tag.size() > prefix.size() && tag.starts_with(prefix))
      tagged.emplace(tag.substr(prefix.size()));
  }

  std::vector<db::Tenant> remaining;
  for (const auto& t : *listed) {
    if (!tagged.contains(t.Slug)) {
      remaining.push_back(t);
      continue;
    }
    // A failed reset ends the method here, before any tenant has been derouted or dropped.
    if (auto st = ResetPreviewRetirement(ctx, "tag_reappeared", t); !st) return {ids, st};
  }
  if (remaining.empty()) return {ids, {}};

  auto branches = preview_branches_->ListBranches(ctx);
  if (!branches) {
    keep_all(remaining, "branch_list_error error=" + Quote(branches.error().Message()));
    return {ids, Wrap(branches.error(), "confirm forgejo branches")};
  }
  std::set<std::string> alive;
  for (const auto& b : *branches) {
    // Tenants are known by slug, so branch names are turned into slugs before comparing; a name
    // that yields none is skipped.
    if (auto slug = naming::BranchSlug(b)) alive.insert(std::move(*slug));
  }

  ErrorList errs;
  // From here on failures are collected, so one tenant's failure does not stop the others. The
  // rows are those read at the start: a tenant derouted in this loop is dropped in a later pass at
  // the earliest.
  for (const auto& t : remaining) {
    if (alive.contains(t.Slug)) {
      errs.Add(ResetPreviewRetirement(ctx, "tag_missing_branch_alive", t));
    } else if (t.PreviewDeroutedAt) {
      LogPreviewDecision(t.Slug, "drop", "tag_and_branch_absent_grace_elapsed_after_deroute");
      if (auto st = DropPreviewDatabaseAndRows(ctx, t); !st) {
        errs.Add(st.error().Wrap(fmt::format("preview {} ({}) drop", t.Slug, t.ID)));
      }
    } else {
      LogPreviewDecision(t.Slug, "deroute", "tag_and_branch_absent_grace_elapsed");
      if (auto st = DeroutePreview(ctx, t); !st) {
        errs.Add(st.error().Wrap(fmt::format("preview {} ({}) deroute", t.Slug, t.ID)));
      }
    }
  }
  return {ids, errs.Result()};
}

Status Reconciler::DeroutePreview(const Context& ctx, const db::Tenant& tenant) {
  if (auto st = parts_.node->Stop(ctx, tenant.Slug); !st) return Wrap(st.error(), "stop container");
  if (auto st = parts_.q.routes.DeleteRoutesByTenant(ctx, tenant.ID); !st) {
    return Wrap(st.error(), "remove routes");
  }
  // The mark comes last because it is what permits the drop. If stopping or route removal fails,
  // the tenant stays unmarked and the whole deroute is repeated.
  if (auto t = parts_.q.tenants.MarkPreviewDerouted(ctx, {tenant.ID, NowMillis()}); !t) {
    return Wrap(t.error(), "mark derouted");
  }
  return {};
}

// An eraser is set only for a collaborator that is configured. The lambdas capture the
// collaborator by value, not this reconciler.
tenant::Lifecycle Reconciler::Lifecycle() const {
  tenant::Erasers erasers;
  if (auto dbmgr = parts_.dbmgr) {
    erasers.drop_database = [dbmgr](const Context& ctx, const std::string& id,
                                    const std::string& slug) {
      return dbmgr->DropDatabase(ctx, id, slug);
    };
  }
  erasers.purge_storage = parts_.purge;
  if (auto openai = parts_.openai) {
    erasers.revoke_key = [openai](const Context& ctx, const std::string& id,
                                  const std::string& slug, const std::string& kind) {
      return openai->RevokeCredential(ctx, id, slug, kind);
    };
  }
  if (auto backups = parts_.backups) {
    erasers.forget_backups = [backups](const Context& ctx, const std::string& id) {
      return backups->ForgetTenant(ctx, id);
    };
  }
  return tenant::Lifecycle(tenant::Service(parts_.db, parts_.q, parts_.cfg.BaseHost),
                           std::move(erasers));
}

Status Reconciler::DropPreviewDatabaseAndRows(const Context& ctx, const db::Tenant& tenant) {
  // Callers here already choose by this mark; the check also holds for direct calls, since the
  // method is public.
  if (!tenant.PreviewDeroutedAt) {
    return Fail("refusing to drop preview before a completed deroute pass");
  }
  auto erased = Lifecycle().Erase(ctx, tenant, steerd::tenant::kEphemeralTeardown);
  if (!erased) return Fail(erased.error().error);
  return {};
}

Status Reconciler::DeleteTenantCascade(const Context& ctx, const std::string& tenant_id) {
  return tenant::Service(parts_.db, parts_.q, parts_.cfg.BaseHost)
      .DeleteArchivingCopies(ctx, tenant_id);
}

Status Reconciler::RetirePreviewOneStep(const Context& ctx, const db::Tenant& tenant) {
  if (tenant.PreviewDeroutedAt) return DropPreviewDatabaseAndRows(ctx, tenant);
  return DeroutePreview(ctx, tenant);
}

Status Reconciler::ReconcileEphemeral(const Context& ctx, const std::set<std::string>& candidates) {
  std::set<std::string> handled = candidates;
  auto archived =
      parts_.q.tenants.ListArchivedEphemeralTenants(ctx, {kEphemeralBatch, ephemeral_after_});
  if (!archived) return Wrap(archived.error(), "list archived ephemeral tenants");
  // A full batch may have left tenants after it; a shorter one read to the
  // end, and the next pass starts from the first again. Teardowns that keep
  // failing thus hold no other back.
  ephemeral_after_ = static_cast<int32_t>(archived->size()) < kEphemeralBatch
                         ? std::string()
                         : archived->back().Slug;
  ErrorList errs;
  for (const auto& t : *archived) {
    // The insert fails for a preview candidate and for an id already seen, so no tenant moves two
    // stages in one call.
    if (!handled.insert(t.ID).second) continue;
    if (auto st = RetirePreviewOneStep(ctx, t); !st) {
      errs.Add(st.error().Wrap(fmt::format("tenant {} ({}) teardown", t.Slug, t.ID)));
    }
  }
  return errs.Result();
}

}  // namespace steerd::reconcile
