/*
 * Turns the edge configuration into the reconciler's edge collaborators and the front by which the
 * API listeners know the edge. BuildEdge fills one options object and moves it into the reloader
 * near the end, so the supervisor's options have to be taken from it before that. The client key
 * goes both to the reloader's control settings and to the front, and the two must match. Without
 * an admin socket nothing is built, the profile-sign copier included.
 */
#include "cmd/steerd/edge.h"

#include "cmd/steerd/derived.h"
#include "core/labels.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "edge/netcup.h"
#include "edge/profile_sign.h"
#include "edge/reloader.h"
#include "edge/supervisor.h"
#include "edge/systemd_units.h"
#include "runtime/systemd/command.h"

namespace steerd::cmd {

// The fixed label keeps this key apart from others derived from the same secret, such as the
// fingerprint key in BuildEdge. Hex turns the 32 bytes of the HMAC into 64 printable characters,
// fit for a header.
std::string EdgeClientKey(std::string_view control_secret) {
  return crypto::HexEncode(crypto::HmacSha256(control_secret, "steerd edge client key"));
}

EdgeParts BuildEdge(const config::File& cfg, db::Queries q,
                    std::shared_ptr<metrics::ProbeObserver> observer,
                    std::string_view control_secret, const std::string& broker_host,
                    const Substitute<std::shared_ptr<edge::CaddyAdmin>>& admin,
                    edge::ExtraRoutes extra) {
  EdgeParts out;
  const auto& e = cfg.edge;
  if (TrimSpace(e.admin_socket).empty()) return out;
  edge::LineLogger log = [](std::string_view line) { LogLine(line); };

  edge::CaddyReloaderOptions o;
  o.Q = q;
  o.Control.Host = std::string(TrimSpace(cfg.deployment.control_host));
  o.Control.AuthHost = broker_host;
  o.Control.Upstream = e.control_upstream;
  o.Control.ClientKey = EdgeClientKey(control_secret);
  // Reuses the key set just above, so it must come after that assignment.
  out.front = http::TrustedFront{std::string(edge::kClientKeyHeader), o.Control.ClientKey,
                                 std::string(edge::kClientHeader)};
  // The MCP gateway's host is served by a service route of its own.
  o.Control.ReservedHosts = PlatformHosts(cfg.deployment.base_host, {"mcp"});
  // Filled by position: HTTP port, HTTPS port, then bind address.
  o.Ports = {static_cast<int>(e.http_port), static_cast<int>(e.https_port), e.bind};
  o.Timeouts = {e.header_timeout, e.body_timeout, e.idle_timeout};
  o.BaseHost = cfg.deployment.base_host;
  o.Issuer = {e.InternalIssuer(), e.acme_email};
  o.AdminSocket = e.admin_socket;
  o.StorageDir = e.storage_dir;
  o.ConfigPath = CaddyConfigPath(cfg);
  // The substitute must hold a callable, since calling an empty std::function throws.
  o.Admin = admin(std::make_shared<edge::CaddyAdmin>(e.admin_socket));
  o.Extra = std::move(extra);
  o.Probe.Addr = EdgeProbeAddr(cfg);
  // Nothing trusts the internal authority, the probe included.
  o.Probe.Insecure = e.InternalIssuer();
  o.Probe.Interval = e.route_probe_interval;
  o.Probe.Observer = std::move(observer);
  o.Probe.Logger = log;
  o.Logger = log;
  // With an edge binary configured the daemon runs the edge itself;
  // otherwise the host's own edge service is loaded as it is.
  if (auto binary = TrimSpace(e.binary); !binary.empty()) {
    edge::CaddySupervisorOptions sup;
    sup.Units = std::make_shared<edge::SystemdUnitManager>(
        std::make_shared<runtime::systemd::ExecCommander>(), cfg.deployment.systemd_scope);
    sup.Scope = cfg.deployment.systemd_scope;
    sup.UnitPrefix = cfg.deployment.workload_prefix;
    sup.Binary = std::string(binary);
    // These paths come from the reloader's own options, so the supervisor and the reloader work
    // with the same directory, document and socket.
    sup.Dir = o.StorageDir;
    sup.ConfigPath = o.ConfigPath;
    sup.AdminSocket = o.AdminSocket;
    sup.Dns = {e.netcup_customer_number, e.netcup_api_key, e.netcup_api_password};
    // A key of its own, so the unit's description tells nothing about the
    // settings either.
    sup.FingerprintKey = crypto::HmacSha256(control_secret, "steerd edge credentials");
    sup.Logger = log;
    // Certificates from the internal issuer involve no ACME, so the warning would mean nothing
    // there. It is only logged and does not stop the build.
    if (!e.InternalIssuer()) {
      if (auto warning = edge::AcmeWithoutDnsWarning(sup.Dns); !warning.empty()) log(warning);
    }
    o.Supervisor = std::make_shared<edge::CaddySupervisor>(std::move(sup));
  }
  // The options are spent after this move, which is why the code below reads the storage directory
  // from the configuration again.
  out.syncer = std::make_shared<edge::CaddyReloader>(std::move(o));

  if (!TrimSpace(cfg.deployment.profile_sign_dir).empty()) {
    out.profile_sign = std::make_shared<edge::ProfileSignSync>(edge::ProfileSignOptions{
        e.storage_dir, cfg.deployment.profile_sign_dir, cfg.deployment.base_host, log});
  }
  return out;
}

}  // namespace steerd::cmd
