#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "db/route.h"

namespace steerd::edge {

// The header the edge's catch-all answer carries, so a probe can tell a host
// the edge does not route from a tenant's own "not found".
inline constexpr std::string_view kUnroutedHeader = "X-Vyr-Edge";
inline constexpr std::string_view kUnroutedValue = "unrouted";

// The fields the edge sets on every request it passes to the control plane,
// replacing what the client sent: the address of the client it came from,
// and the key that shows the edge set it.
inline constexpr std::string_view kClientHeader = "X-Vyr-Edge-Client";
inline constexpr std::string_view kClientKeyHeader = "X-Vyr-Edge-Key";

// The hosts of the control plane on the edge.
struct EdgeControl {
  std::string Host;      // the control plane's public host; empty: no control site
  std::string AuthHost;  // the login broker's host; empty: no broker site
  // Where the control and broker sites proxy to; blank means "127.0.0.1:9090".
  std::string Upstream;
  // Platform host names no route may take.
  std::vector<std::string> ReservedHosts;
  // The key the control and broker sites send beside each client's address;
  // empty: they send neither.
  std::string ClientKey;
};

// The edge's listener ports.
struct EdgePorts {
  int HTTP = 0;      // below 1 means 80
  int HTTPS = 0;     // below 1 means 443
  std::string Bind;  // empty binds every interface

  int Http() const { return HTTP < 1 ? 80 : HTTP; }
  int Https() const { return HTTPS < 1 ? 443 : HTTPS; }
  // The server's listen address: the bind address (bracketed when it holds a
  // colon) and the HTTPS port.
  std::string Listen() const;
  // The same with the HTTP port.
  std::string HttpListen() const;
};

// How long the edge waits on a client, on each of its listeners, before it
// ends the connection.
struct EdgeTimeouts {
  // For a request's header, and for a connection's TLS handshake and its
  // first request; zero or less means 10 s.
  Duration Header{};
  // For a request to arrive whole, its header included; zero or less means
  // 90 s.
  Duration Body{};
  // For the next request on a connection kept open; zero or less means 1 min.
  Duration Idle{};

  Duration header() const;
  Duration body() const;
  Duration idle() const;
};

// Who issues the edge's certificates.
struct CaddyIssuer {
  bool Internal = false;  // the edge's own CA instead of ACME
  std::string Email;      // the ACME account address; blank: none
};

// Everything the plan needs besides the routes.
struct CaddyEdge {
  EdgeControl Control;
  EdgePorts Ports;
  std::string AdminSocket;
  std::string StorageDir;
  std::string BaseHost;  // always used trimmed and lower-cased
  CaddyIssuer Issuer;
  std::string OfflinePage;  // HTML served while an upstream fails
  EdgeTimeouts Timeouts;
};

// A planned document and how the routes fared.
struct CaddyPlan {
  std::string Document;  // the canonical bytes to load
  // The routes that got a site, unchanged, in selection order.
  std::vector<db::TenantRoute> Selected;
  // One line per active route left out, in selection order.
  std::vector<std::string> Notes;
};

// The edge's whole configuration for the routes. Pure: equal input gives
// equal bytes, whatever the order of routes with distinct hosts. Fails only
// on settings no document can be made from; a bad route costs its own site
// and a note.
Result<CaddyPlan> PlanCaddy(const std::vector<db::TenantRoute>& routes, const CaddyEdge& edge);

struct Selection {
  std::vector<db::TenantRoute> Selected;
  std::vector<std::string> Notes;
};

// The active routes that may be served, by host in byte order, and a note for
// each active route left out.
Result<Selection> SelectRoutes(const EdgeControl& control,
                               const std::vector<db::TenantRoute>& routes);

}  // namespace steerd::edge
