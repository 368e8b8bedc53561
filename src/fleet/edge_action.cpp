/*
 * Brings up a node's Caddy edge. The unit must already be installed; then the credential file is
 * written or removed, a bootstrap configuration is seeded if none exists, and the unit is
 * restarted or started. Whether the credential file changed is what decides between the two. An
 * error in these steps ends the action, while a loopback probe that fails afterwards is only
 * logged.
 */
#include <fmt/format.h>

#include "edge/blocks.h"
#include "fleet/actions.h"

namespace steerd::fleet {
namespace {

constexpr std::string_view kCaddyUnit = "vyr-caddy.service";
constexpr std::string_view kCaddyDir = "/srv/vyr/caddy";
constexpr std::string_view kCaddyEnv = "caddy.env";

// Whether the credential file was written or removed.
Result<bool> ApplyCaddyEnv(const Context& ctx, Host& host, const NodeConfig& cfg,
                           std::string_view node) {
  if (cfg.Netcup.Complete()) {
    auto changed = host.InstallCredential(ctx, kCaddyEnv, cfg.Netcup.EnvFile());
    if (!changed) return Fail(changed.error());
    if (*changed) cfg.Logf("caddy {}: wrote {}", node, kCaddyEnv);
    return *changed;
  }
  auto removed = host.RemoveCredential(ctx, kCaddyEnv);
  if (!removed) return Fail(removed.error());
  if (*removed) {
    cfg.Logf("caddy {}: removed {}: no netcup credentials are configured", node, kCaddyEnv);
  }
  if (!cfg.EdgeInternalIssuer) {
    cfg.Logf(
        "caddy {}: WARNING: the edge issues with ACME but NETCUP_CUSTOMER_NUMBER, NETCUP_API_KEY "
        "and NETCUP_API_PASSWORD are not all set; the wildcard certificate cannot be issued",
        node);
  }
  return *removed;
}

Status ApplyCaddy(const Context& ctx, Host& host, const NodeConfig& cfg, std::string_view node) {
  if (auto s = host.RequireUnit(ctx, kCaddyUnit); !s) return s;
  auto env_changed = ApplyCaddyEnv(ctx, host, cfg, node);
  if (!env_changed) return Fail(env_changed.error());
  const std::string dir(kCaddyDir);
  const std::string seed = dir + "/caddy.json";
  auto exists = host.Exists(ctx, seed, PathKind::kFile);
  if (!exists) return Fail(exists.error());
  // Seeded only when absent: the edge sync fills this file later, and installing the bootstrap on
  // each run would throw that content away.
  if (!*exists) {
    auto wrote =
        host.InstallFile(ctx, File{seed, edge::CaddyBootstrap(dir + "/admin.sock", dir), "0640"});
    if (!wrote) return Fail(wrote.error());
    cfg.Logf("caddy {}: seeded {}; steerd fills it on its first edge sync", node, seed);
  }
  // systemctl start leaves an active unit alone, so changed credentials need a restart to be
  // picked up. A newly seeded caddy.json does not cause one by itself.
  if (*env_changed) {
    if (auto s = host.RestartUnit(ctx, kCaddyUnit); !s) return s;
    cfg.Logf("caddy {}: restarted {}", node, kCaddyUnit);
    return {};
  }
  return host.StartUnit(ctx, kCaddyUnit);
}

}  // namespace

Status ApplyEdge(const Context& ctx, Host& host, const NodeConfig& cfg, std::string_view node) {
  if (auto s = ApplyCaddy(ctx, host, cfg, node); !s) return s;
  // Any HTTP status counts as an answer and the certificate is not verified, so this tests the
  // listener and not the site.
  auto probe = host.ProbeHTTP(ctx, HTTPProbe{.URL = "https://127.0.0.1/",
                                             .Attempts = 5,
                                             .Delay = 2,
                                             .Insecure = true,
                                             .AnyStatus = true});
  if (!probe) {
    cfg.Logf("edge {}: WARNING: the edge did not answer its own loopback listener: {}", node,
             probe.error().Message());
  }
  return {};
}

}  // namespace steerd::fleet
