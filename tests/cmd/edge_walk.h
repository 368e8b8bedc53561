#pragma once

// What the in-process walks need to serve a tenant through the packaged edge
// web server the daemon runs: the edge's section of the daemon's file, the
// admin client that loads only what the packaged server carries, a visitor
// trusting the edge's own authority, and reading the daemon's scrape.

#include <string>

#include "cmd/in_process.h"
#include "core/context.h"
#include "edge/admin.h"
#include "httpclient/client.h"
#include "support/edge/caddy_server.h"
#include "support/edge/packaged_admin.h"

namespace steerd::testing {

// The edge the daemon starts: its admin socket and storage in a directory of
// its own, listening on free loopback ports, certificates from its internal
// authority, routes probed every second.
struct WalkEdge {
  // The directory must lie below the user manager's own: the edge unit's
  // private /tmp would hide one under /tmp.
  explicit WalkEdge(std::string directory)
      : dir(std::move(directory)),
        http_port(edge::testing::FreeLoopbackPort()),
        https_port(edge::testing::FreeLoopbackPort()) {}

  // The daemon file's section.
  std::string Ini() const {
    return "[edge]\nadmin_socket = " + dir + "/admin.sock\nstorage_dir = " + dir +
           "\nbinary = caddy\nbind = 127.0.0.1\nhttp_port = " + std::to_string(http_port) +
           "\nhttps_port = " + std::to_string(https_port) +
           "\nissuer = internal\nroute_probe_interval = 1s\n";
  }
  // The admin client of the daemon's own reloader, loading its documents
  // without what the packaged edge lacks.
  std::shared_ptr<edge::CaddyAdmin> Admin() const {
    return std::make_shared<edge::testing::PackagedEdgeAdmin>(dir + "/admin.sock");
  }
  // GET of the URL through the edge's HTTPS port, once the edge answers it
  // (its certificate is issued a moment after the route is loaded).
  Result<httpclient::Response> Visit(const std::string& url) const {
    httpclient::Options visitor;
    visitor.connect_to = "127.0.0.1:" + std::to_string(https_port);
    visitor.ca_file = dir + "/pki/authorities/local/root.crt";
    Result<httpclient::Response> page = Fail("not asked yet");
    Eventually([&] {
      page = httpclient::Client(visitor).Do(Context::Background(), {"GET", url, {}, ""});
      return page.has_value();
    });
    return page;
  }

  std::string dir;
  int http_port;
  int https_port;
};

// Whether a pass of the daemon whose log this is loads the edge with the
// number of routes, waiting for it.
inline bool EdgeLoaded(const CapturedLog& log, int routes) {
  const std::string line = "reconcile: loaded caddy (" + std::to_string(routes) + " active routes)";
  return Eventually([&] { return log.Text().find(line) != std::string::npos; });
}

// The value of one series in a scrape; -1 when it is missing.
inline double Sample(const std::string& scrape, const std::string& series) {
  std::string v = After(scrape, "\n" + series + " ");
  return v.empty() ? -1 : std::stod(v);
}

}  // namespace steerd::testing
