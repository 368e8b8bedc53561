/*
 * Turns the active routes into one edge document and loads it through the admin socket when it
 * differs from the last one loaded. Each sync runs in a fixed order: supervise the edge, gather
 * routes, plan, load, then probe the routes the plan selected. An error before the load ends the
 * pass with the edge's configuration untouched. The mutex covers only the load step and the
 * remembered document, not the gathering or planning.
 */
#include "edge/reloader.h"

#include <fmt/core.h>

#include <filesystem>
#include <iterator>

#include "core/text.h"
#include "edge/blocks.h"
#include "edge/files.h"

namespace steerd::edge {
namespace {

constexpr std::string_view kActive = "active";

// Gives tenant and service rows one shape and marks them active, since the plan selects only
// active routes. Extra routes bypass this and keep the status they come with.
db::TenantRoute ActiveRoute(std::string host, std::string kind, std::string target) {
  db::TenantRoute r;
  r.Host = std::move(host);
  r.UpstreamKind = std::move(kind);
  r.UpstreamTarget = std::move(target);
  r.Status = std::string(kActive);
  return r;
}

}  // namespace

CaddyReloader::CaddyReloader(CaddyReloaderOptions options)
    : o_(std::move(options)), probe_(o_.Probe) {}

// An error from one source fails the whole call: a partial list would plan a document without the
// missing source's sites and so take them off the edge.
Result<std::vector<db::TenantRoute>> CaddyReloader::Routes(const Context& ctx) {
  std::vector<db::TenantRoute> out;
  if (o_.Q) {
    auto tenants = o_.Q->routes.ListActiveRoutes(ctx);
    if (!tenants) return Wrap(tenants.error(), "list active routes");
    for (auto& r : *tenants) {
      out.push_back(
          ActiveRoute(std::move(r.Host), std::move(r.UpstreamKind), std::move(r.UpstreamTarget)));
    }
    auto services = o_.Q->services.ListActiveServiceRoutes(ctx);
    if (!services) return Wrap(services.error(), "list active service routes");
    for (auto& r : *services) {
      out.push_back(ActiveRoute(std::move(r.Host), std::move(r.ProxyPolicy), std::move(r.Target)));
    }
  }
  if (o_.Extra) {
    auto extra = o_.Extra(ctx);
    if (!extra) return Wrap(extra.error(), "list platform routes");
    out.insert(out.end(), std::make_move_iterator(extra->begin()),
               std::make_move_iterator(extra->end()));
  }
  return out;
}

Status CaddyReloader::Sync(const Context& ctx) {
  if (TrimSpace(o_.AdminSocket).empty()) return {};
  if (o_.Supervisor) {
    if (auto s = o_.Supervisor->Ensure(ctx); !s) return Wrap(s.error(), "supervise edge caddy");
  }
  auto routes = Routes(ctx);
  if (!routes) return std::unexpected(routes.error());
  auto page = OfflinePage();
  if (!page) return std::unexpected(page.error());
  // Filled by position, so the order must follow the fields of CaddyEdge; swapping two of the
  // neighbouring strings would still compile.
  CaddyEdge edge{o_.Control,  o_.Ports,  o_.AdminSocket,   o_.StorageDir,
                 o_.BaseHost, o_.Issuer, std::move(*page), o_.Timeouts};
  auto plan = PlanCaddy(*routes, edge);
  if (!plan) return Wrap(plan.error(), "plan edge config");
  if (o_.Logger) {
    for (const auto& note : plan->Notes) o_.Logger(fmt::format("edge sync: {}", note));
  }
  auto loaded = Load(ctx, plan->Document, plan->Selected.size());
  // After the load, whatever its outcome: a route new in this pass is probed
  // through the document that serves it, and a refused load leaves the
  // probes telling what the edge really serves.
  probe_.ProbeIfDue(ctx, plan->Selected);
  return loaded;
}

Status CaddyReloader::Load(const Context& ctx, const std::string& document, size_t routes) {
  // Held across the whole load, so two syncs cannot load at once and applied_ matches the load
  // that finished last.
  std::lock_guard lock(mu_);
  if (document == applied_) return {};
  if (!o_.Admin) o_.Admin = std::make_shared<CaddyAdmin>(o_.AdminSocket);
  if (auto s = o_.Admin->Load(ctx, document); !s) return Wrap(s.error(), "load edge config");
  // applied_ is set only after the copy is kept too; if writing it fails, the next pass loads the
  // same document again and retries the write.
  if (auto s = Remember(document); !s) return s;
  applied_ = document;
  if (o_.Logger) o_.Logger(fmt::format("reconcile: loaded caddy ({} active routes)", routes));
  return {};
}

Status CaddyReloader::Remember(const std::string& document) const {
  std::string path(TrimSpace(o_.ConfigPath));
  if (path.empty()) return {};
  // An unchanged file is left alone, as on the first load after a restart, when applied_ is still
  // empty but the copy may already match.
  if (auto current = ReadWhole(path); current && *current == document) return {};
  if (auto s = CreateDirs(std::filesystem::path(path).parent_path().string(), 0775); !s) return s;
  return Publish(path, document, 0640);
}

Status CaddyReloader::AwaitRoute(const Context& ctx, const std::string& host) {
  return probe_.AwaitRoute(ctx, host);
}

}  // namespace steerd::edge
