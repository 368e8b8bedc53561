#include "edge/plan.h"

#include <string_view>

#include "core/host_port.h"
#include "core/text.h"
#include "edge/blocks.h"

namespace steerd::edge {
namespace {

constexpr std::string_view kDefaultControlUpstream = "127.0.0.1:9090";
// Every request body to a tenant is capped at 8 MiB.
constexpr int64_t kTenantMaxBody = 8 << 20;
// Long-lived connection paths of a tenant; they bypass the rate limits.
constexpr std::string_view kSocketPatterns[] = {"/voice/", "/collab/"};

// A client that stalls is closed within these unless the settings say
// otherwise: the API's own bound for a header; a request's whole arrival
// past the API's bounds for its header and body together (70 s), so that
// the API answers a body it gives up on first, and short of two minutes.
constexpr Duration kHeaderTimeout = std::chrono::seconds(10);
constexpr Duration kBodyTimeout = std::chrono::seconds(90);
constexpr Duration kIdleTimeout = std::chrono::minutes(1);

struct Zone {
  std::string_view name;
  int64_t max_events;
  std::string_view window;
};
constexpr Zone kAuthZone{"auth", 60, "12s"};
constexpr Zone kApiZone{"api", 600, "3s"};

std::string ControlUpstream(const EdgeControl& control) {
  std::string_view up = TrimSpace(control.Upstream);
  return std::string(up.empty() ? kDefaultControlUpstream : up);
}

Json Proxy(std::string_view target, bool streaming = false) {
  Json out = Json::Obj({
      {"handler", "reverse_proxy"},
      {"upstreams", Json::Arr({Json::Obj({{"dial", target}})})},
  });
  // Server-sent events must reach the client as they are written.
  if (streaming) out.members().emplace_back("flush_interval", -1);
  return out;
}

// The control plane learns from the edge whom each request came from; the
// edge's own fields replace any a client sent.
Json ControlProxy(std::string_view upstream, const EdgeControl& control) {
  Json out = Proxy(upstream);
  if (control.ClientKey.empty()) return out;
  out.members().emplace_back(
      "headers",
      Json::Obj(
          {{"request",
            Json::Obj({{"set",
                        Json::Obj({
                            {std::string(kClientHeader), Json::Arr({"{http.request.remote.host}"})},
                            {std::string(kClientKeyHeader), Json::Arr({control.ClientKey})},
                        })}})}}));
  return out;
}

Json RateLimit(const Zone& zone) {
  return Json::Obj({
      {"handler", "rate_limit"},
      {"rate_limits", Json::Obj({{std::string(zone.name), Json::Obj({
                                                              {"key", "{http.request.remote.host}"},
                                                              {"max_events", zone.max_events},
                                                              {"window", zone.window},
                                                          })}})},
  });
}

Json HostRoute(std::string_view host, Json handlers) {
  return Json::Obj({
      {"match", Json::Arr({Json::Obj({{"host", Json::Arr({host})}})})},
      {"handle", std::move(handlers)},
      {"terminal", true},
  });
}

Json TenantVhost(std::string_view target) {
  Json::Array socket_paths;
  for (std::string_view p : kSocketPatterns) socket_paths.emplace_back(std::string(p) + "*");
  return Json::Obj({
      {"handler", "subroute"},
      {"routes",
       Json::Arr({
           Json::Obj({{"handle", Json::Arr({Json::Obj({{"handler", "request_body"},
                                                       {"max_size", kTenantMaxBody}})})}}),
           Json::Obj({
               {"match", Json::Arr({Json::Obj({{"path", Json::Arr({"/v1/auth/*"})}})})},
               {"handle", Json::Arr({RateLimit(kAuthZone), Proxy(target)})},
           }),
           Json::Obj({
               {"match", Json::Arr({Json::Obj({{"path", Json(std::move(socket_paths))}})})},
               {"handle", Json::Arr({Proxy(target)})},
           }),
           Json::Obj({{"handle", Json::Arr({RateLimit(kApiZone), Proxy(target)})}}),
       })},
  });
}

Json Site(const db::TenantRoute& route) {
  std::string_view host = TrimSpace(route.Host);
  std::string_view target = TrimSpace(route.UpstreamTarget);
  if (route.UpstreamKind == "service_sse") return HostRoute(host, Json::Arr({Proxy(target, true)}));
  if (route.UpstreamKind == "service_proxy") return HostRoute(host, Json::Arr({Proxy(target)}));
  return HostRoute(host, Json::Arr({TenantVhost(target)}));
}

// The bounds of a server's waits on its clients. Without them the edge
// keeps a client that never finishes its handshake, header or body, or
// never sends another request, for ever; and a body it gave up passing on
// is answered only once the rest of it has come.
void Bound(Json& server, const EdgeTimeouts& timeouts) {
  auto& members = server.members();
  members.emplace_back("read_header_timeout", FormatDuration(timeouts.header()));
  members.emplace_back("read_timeout", FormatDuration(timeouts.body()));
  members.emplace_back("idle_timeout", FormatDuration(timeouts.idle()));
}

Duration OrDefault(Duration given, Duration fallback) {
  return given > Duration::zero() ? given : fallback;
}

}  // namespace

std::string EdgePorts::Listen() const {
  return JoinHostPort(TrimSpace(Bind), std::to_string(Https()));
}

std::string EdgePorts::HttpListen() const {
  return JoinHostPort(TrimSpace(Bind), std::to_string(Http()));
}

Duration EdgeTimeouts::header() const { return OrDefault(Header, kHeaderTimeout); }
Duration EdgeTimeouts::body() const { return OrDefault(Body, kBodyTimeout); }
Duration EdgeTimeouts::idle() const { return OrDefault(Idle, kIdleTimeout); }

Result<CaddyPlan> PlanCaddy(const std::vector<db::TenantRoute>& routes, const CaddyEdge& edge) {
  std::string base = ToLower(TrimSpace(edge.BaseHost));
  if (base.empty()) return Fail("the edge needs a base host to issue certificates for");
  if (TrimSpace(edge.AdminSocket).empty() || TrimSpace(edge.StorageDir).empty()) {
    return Fail("the edge needs an admin socket and a storage directory");
  }
  auto selection = SelectRoutes(edge.Control, routes);
  if (!selection) return std::unexpected(selection.error());

  std::string upstream = ControlUpstream(edge.Control);
  std::string_view control_host = TrimSpace(edge.Control.Host);
  std::string_view auth_host = TrimSpace(edge.Control.AuthHost);
  // Hosts an automated certificate covers get none of their own.
  Json::Array skip;
  for (std::string_view host : {control_host, auth_host}) {
    if (!host.empty() && CoveredByWildcard(base, host)) skip.emplace_back(host);
  }
  for (const auto& route : selection->Selected) {
    std::string_view host = TrimSpace(route.Host);
    if (CoveredByWildcard(base, host)) skip.emplace_back(host);
  }
  // With thousands of routes a tree of every site would cost more than the
  // encoding itself: each site is made and written in turn, straight into
  // the document.
  auto write_sites = [&](std::string& out) {
    out.push_back('[');
    if (!control_host.empty()) {
      AppendConfig(out, HostRoute(control_host, Json::Arr({ControlProxy(upstream, edge.Control)})));
      out.push_back(',');
    }
    if (!auth_host.empty()) {
      AppendConfig(out, HostRoute(auth_host, Json::Arr({RateLimit(kAuthZone),
                                                        ControlProxy(upstream, edge.Control)})));
      out.push_back(',');
    }
    for (const auto& route : selection->Selected) {
      AppendConfig(out, Site(route));
      out.push_back(',');
    }
    // Marked, so a route probe can tell an unrouted host from a tenant's
    // own "not found".
    AppendConfig(out,
                 Json::Obj({{"handle", Json::Arr({Json::Obj({
                                           {"handler", "static_response"},
                                           {"status_code", 404},
                                           {"headers", Json::Obj({{std::string(kUnroutedHeader),
                                                                   Json::Arr({kUnroutedValue})}})},
                                       })})}}));
    out.push_back(']');
  };

  Json server = Json::Obj({
      {"listen", Json::Arr({edge.Ports.Listen()})},
      {"routes", Json::Generated{write_sites}},
      {"errors", Json::Obj({{"routes", Json::Arr({OfflineRoute(edge.OfflinePage)})}})},
      // Access entries on; the logging block filters what they carry.
      {"logs", Json(Json::Object{})},
      {"automatic_https", Json::Obj({{"skip_certificates", Json(std::move(skip))}})},
  });
  Bound(server, edge.Timeouts);
  // The HTTP port's server, which the edge fills with its redirects to HTTPS
  // and its answers to HTTP challenges: the one it would make for them itself
  // has no bounds.
  Json http_server = Json::Obj({{"listen", Json::Arr({edge.Ports.HttpListen()})}});
  Bound(http_server, edge.Timeouts);
  Json apps = Json::Obj({
      {"http", Json::Obj({
                   {"http_port", edge.Ports.Http()},
                   {"https_port", edge.Ports.Https()},
                   {"servers", Json::Obj({
                                   {"edge", std::move(server)},
                                   {"edge-http", std::move(http_server)},
                               })},
               })},
      {"tls", TlsApp(edge)},
  });
  if (edge.Issuer.Internal) apps.members().emplace_back("pki", PkiApp());

  CaddyPlan plan;
  // A tenant's site takes about 800 bytes; one allocation holds the whole.
  plan.Document.reserve(16384 + 800 * selection->Selected.size());
  AppendConfig(plan.Document, Json::Obj({
                                  {"admin", AdminConfig(edge.AdminSocket)},
                                  {"storage", StorageConfig(edge.StorageDir)},
                                  {"logging", AccessLogging()},
                                  {"apps", std::move(apps)},
                              }));
  plan.Selected = std::move(selection->Selected);
  plan.Notes = std::move(selection->Notes);
  return plan;
}

}  // namespace steerd::edge
