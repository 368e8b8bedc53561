/*
 * Pins what PlanCaddy makes of a route list and a CaddyEdge: the JSON document, the selected
 * routes and the notes on skipped ones. EveryKind supplies the routes, while AcmeEdge and
 * InternalEdge supply two contrasting settings; the tests combine them and check either the raw
 * bytes or the parsed document. The byte checks demand the same output for the same input,
 * whatever the route order. The parsed checks cover the key, the listeners and the timeouts, and a
 * last table covers settings that yield an error instead of a plan.
 */
#include "edge/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "support/edge/route_rows.h"

namespace steerd::edge {
namespace {

using testing::RouteRow;

// Every site kind: tenants on the control host and over the tunnel, both
// service kinds, hosts the wildcards cover and hosts they do not, and routes
// that are left out.
std::vector<db::TenantRoute> EveryKind() {
  // Positions matter here: SameBytesWhateverTheRouteOrder drops the pending route as the last
  // entry and the second alpha route at index 9. Change that test together with the order or
  // number of these rows.
  return {
      RouteRow("alpha.example.test", "hosted_internal", "127.0.0.1:7001"),
      RouteRow(" Beta.Example.test ", "wireguard", " [fd00::2]:7002 "),
      RouteRow("events.example.test", "service_sse", "127.0.0.1:7003"),
      RouteRow("mcp-proxy.example.test", "service_proxy", "127.0.0.1:7004"),
      RouteRow("x.bak.example.test", "hosted_internal", "127.0.0.1:7005"),
      RouteRow("deep.team.example.test", "hosted_internal", "127.0.0.1:7006"),
      RouteRow("shop.elsewhere.test", "hosted_internal", "10.0.0.9:7007"),
      RouteRow("grafana.example.test", "hosted_internal", "127.0.0.1:7008"),
      RouteRow("named.example.test", "hosted_internal", "localhost:7009"),
      RouteRow("alpha.example.test", "hosted_internal", "127.0.0.1:7001"),
      RouteRow("later.example.test", "hosted_internal", "127.0.0.1:7010", "pending"),
  };
}

// Several values are padded or in mixed case. The reserved "Grafana.example.test" still shuts out
// the route "grafana.example.test", so reserved names match without regard to case.
CaddyEdge AcmeEdge() {
  CaddyEdge e;
  e.Control.Host = "control.example.test";
  e.Control.AuthHost = "auth.example.test";
  e.Control.Upstream = " 127.0.0.1:9191 ";
  e.Control.ReservedHosts = {"Grafana.example.test", "mcp.example.test"};
  e.Control.ClientKey = "k3y-the-edge-sends";
  // These ports reappear as the listen addresses "[::]:8080" and "[::]:8443" in the timeout test.
  e.Ports = {8080, 8443, "::"};
  e.AdminSocket = " /srv/vyr/caddy/admin.sock ";
  e.StorageDir = "/srv/vyr/caddy";
  e.BaseHost = " Example.TEST ";
  e.Issuer = {false, "ops@example.test"};
  // The three escaped bytes are U+2028 in UTF-8, a line separator that some JSON encoders escape
  // and others write raw. A hex digit placed right after \xa8 would be read as part of that
  // escape.
  e.OfflinePage = "<html><p>Back soon & \"shortly\"\xe2\x80\xa8</p></html>\n";
  return e;
}

// Control.ClientKey stays unset, which OnlyTheControlPlanesSitesCarryTheKey relies on to see both
// client headers disappear.
CaddyEdge InternalEdge() {
  CaddyEdge e;
  e.Control.Host = "steer.ops.example.test";
  e.Ports = {0, 0, "127.0.0.1"};
  e.AdminSocket = "/run/edge/admin.sock";
  e.StorageDir = "/var/lib/edge";
  e.BaseHost = "example.test";
  e.Issuer = {true, "ignored@example.test"};
  e.OfflinePage = "<p>offline</p>";
  return e;
}

std::string GoldenPath(const std::string& name) {
  return std::string(STEERD_SOURCE_DIR) + "/tests/edge/golden/" + name + ".json";
}

// Compares with the stored document; STEERD_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& doc) {
  // Only the exact value "1" rewrites; an unset variable, "" or "0" leaves the stored file alone.
  if (const char* u = std::getenv("STEERD_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before it is read back below.
    std::ofstream(GoldenPath(name), std::ios::binary) << doc;
  }
  std::ifstream in(GoldenPath(name), std::ios::binary);
  // A failed ASSERT leaves only this helper, so the caller's loop still goes on to its next
  // document.
  ASSERT_TRUE(in) << GoldenPath(name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(doc, want.str()) << name;
}

TEST(PlanCaddy, GoldenDocuments) {
  struct Case {
    std::string name;
    std::vector<db::TenantRoute> routes;
    CaddyEdge edge;
  };
  // Sets the three values PlanCaddy refuses to do without, base host, admin socket and storage
  // directory, plus a page. The rest stays at its defaults.
  CaddyEdge bare;
  bare.AdminSocket = "/run/edge/admin.sock";
  bare.StorageDir = "/var/lib/edge";
  bare.BaseHost = "example.test";
  bare.OfflinePage = "<p>offline</p>";
  const Case cases[] = {
      {"acme_every_site", EveryKind(), AcmeEdge()},
      {"internal_issuer", EveryKind(), InternalEdge()},
      {"no_routes", {}, bare},
  };
  for (const auto& c : cases) {
    auto plan = PlanCaddy(c.routes, c.edge);
    ASSERT_TRUE(plan) << plan.error().Message();
    ExpectGolden(c.name, plan->Document);
    // The stored files must therefore end without a newline too; an editor that adds one breaks
    // the comparison.
    EXPECT_FALSE(plan->Document.ends_with("\n"));
  }
}

TEST(PlanCaddy, DocumentIsWhatAnIndependentEncoderWritesForItsOwnParse) {
  // Sorted keys, compact, nothing escaped that JSON does not require: a
  // sorting encoder reproduces the bytes exactly (the pages hold no text it
  // would write differently).
  for (const CaddyEdge& edge : {AcmeEdge(), InternalEdge()}) {
    // Swaps in a page without U+2028, because the encoder used for comparison may write that
    // character differently.
    CaddyEdge plain = edge;
    plain.OfflinePage = "<p>Back & \"soon\"</p>\n";
    auto plan = PlanCaddy(EveryKind(), plain);
    ASSERT_TRUE(plan);
    // nlohmann::json keeps object members in a sorted map, so parsing forgets the order they were
    // written in. Equal bytes show that the planner had sorted them already.
    EXPECT_EQ(nlohmann::json::parse(plan->Document).dump(), plan->Document);
  }
}

// The control plane's sites name each request's client beside the key,
// replacing whatever the client sent; no other site learns the key.
TEST(PlanCaddy, OnlyTheControlPlanesSitesCarryTheKey) {
  auto plan = PlanCaddy(EveryKind(), AcmeEdge());
  ASSERT_TRUE(plan);
  auto doc = nlohmann::json::parse(plan->Document);
  const auto& sites = doc["apps"]["http"]["servers"]["edge"]["routes"];
  int carrying = 0;
  for (const auto& site : sites) {
    // Searching the site's whole serialized form finds the key at any depth, not just in the proxy
    // headers.
    bool keyed = site.dump().find("k3y-the-edge-sends") != std::string::npos;
    // A site without a matcher takes any host, so there is no host to look up below; it must
    // simply lack the key.
    if (!site.contains("match")) {
      EXPECT_FALSE(keyed);
      continue;
    }
    std::string host = site["match"][0]["host"][0];
    bool control = host == "control.example.test" || host == "auth.example.test";
    EXPECT_EQ(keyed, control) << host;
    if (!control) continue;
    ++carrying;
    // The proxy is the last handler of the chain, so back() finds it whatever handlers run before
    // it.
    const auto& proxy = site["handle"].back();
    EXPECT_EQ(proxy["handler"], "reverse_proxy");
    // Compares the whole "set" object, so an additional header fails as well. The braces are a
    // placeholder that Caddy fills for each request with the peer's address.
    EXPECT_EQ(proxy["headers"]["request"]["set"],
              nlohmann::json::parse(R"({"X-Vyr-Edge-Client":["{http.request.remote.host}"],
                                        "X-Vyr-Edge-Key":["k3y-the-edge-sends"]})"));
  }
  // Without this count the loop would also pass if the control and auth sites were absent from the
  // document.
  EXPECT_EQ(carrying, 2);
  // Without a key the control plane's sites send neither field.
  auto bare = PlanCaddy(EveryKind(), InternalEdge());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Document.find("X-Vyr-Edge-"), std::string::npos);
}

// Every listener bounds its waits on clients: the sites' server, and the
// HTTP port's, which the edge would otherwise make itself without bounds for
// its redirects.
TEST(PlanCaddy, EveryServerBoundsItsWaitsOnClients) {
  using namespace std::chrono_literals;
  struct Case {
    EdgeTimeouts given;
    std::string header, body, idle;
  };
  // Zero and negative waits fall back to the defaults of 10s, 1m30s and 1m0s, each field on its
  // own: the last row keeps its idle time of 125 seconds, written "2m5s".
  const Case cases[] = {
      {{3s, 7s, 90s}, "3s", "7s", "1m30s"},
      {{}, "10s", "1m30s", "1m0s"},
      {{-1s, 0s, 2min + 5s}, "10s", "1m30s", "2m5s"},
  };
  for (const auto& c : cases) {
    CaddyEdge edge = AcmeEdge();
    edge.Timeouts = c.given;
    auto plan = PlanCaddy(EveryKind(), edge);
    ASSERT_TRUE(plan) << plan.error().Message();
    const auto servers = nlohmann::json::parse(plan->Document)["apps"]["http"]["servers"];
    ASSERT_EQ(servers.size(), 2u) << servers;
    EXPECT_EQ(servers["edge"]["listen"], nlohmann::json::array({"[::]:8443"}));
    // The listen address and the three timeouts are the four fields counted next.
    EXPECT_EQ(servers["edge-http"]["listen"], nlohmann::json::array({"[::]:8080"}));
    // The edge fills the HTTP port's server with its redirects itself.
    EXPECT_EQ(servers["edge-http"].size(), 4u) << servers["edge-http"];
    for (const char* name : {"edge", "edge-http"}) {
      EXPECT_EQ(servers[name]["read_header_timeout"], c.header) << name;
      EXPECT_EQ(servers[name]["read_timeout"], c.body) << name;
      EXPECT_EQ(servers[name]["idle_timeout"], c.idle) << name;
    }
  }
}

TEST(PlanCaddy, SelectedRoutesAndNotes) {
  auto plan = PlanCaddy(EveryKind(), AcmeEdge());
  ASSERT_TRUE(plan);
  std::vector<std::string> hosts;
  for (const auto& r : plan->Selected) hosts.push_back(r.Host);
  // Selected keeps each route's own spelling and is sorted by raw bytes, so the leading space puts
  // Beta before alpha. "mcp-proxy.example.test" stays in although "mcp.example.test" is reserved,
  // since reserved names match whole hosts.
  EXPECT_EQ(hosts, (std::vector<std::string>{" Beta.Example.test ", "alpha.example.test",
                                             "deep.team.example.test", "events.example.test",
                                             "mcp-proxy.example.test", "shop.elsewhere.test",
                                             "x.bak.example.test"}));
  // Of the eleven routes seven are selected and three are noted here. The pending one is dropped
  // without a note.
  EXPECT_EQ(
      plan->Notes,
      (std::vector<std::string>{
          R"(route "alpha.example.test" skipped: duplicate host)",
          R"(route "grafana.example.test" skipped: host is a reserved platform name)",
          R"(route "named.example.test" skipped: target "localhost:7009" is not a concrete IP:port)"}));
}

TEST(PlanCaddy, SameBytesWhateverTheRouteOrder) {
  // Distinct hosts only: among equal hosts either may win.
  std::vector<db::TenantRoute> routes = EveryKind();
  // Removes the pending route; the second alpha route is then last, at index 9.
  routes.pop_back();
  routes.erase(routes.begin() + 9);
  for (int i = 0; i < 200; ++i) {
    routes.push_back(RouteRow(
        "t" + std::to_string(i) + ".example.test", i % 3 ? "hosted_internal" : "service_proxy",
        "127.0.0." + std::to_string(1 + i % 200) + ":8000", i % 7 ? "active" : "disabled"));
  }
  for (const CaddyEdge& edge : {AcmeEdge(), InternalEdge()}) {
    auto first = PlanCaddy(routes, edge);
    ASSERT_TRUE(first);
    // The fixed seed repeats the same shuffles on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(42);
    for (int round = 0; round < 5; ++round) {
      std::shuffle(routes.begin(), routes.end(), rng);
      auto again = PlanCaddy(routes, edge);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Document, first->Document);
      // Notes must match in order as well, so they cannot simply follow the order of the input.
      EXPECT_EQ(again->Notes, first->Notes);
      EXPECT_EQ(again->Selected, first->Selected);
    }
  }
}

TEST(PlanCaddy, SettingsNoDocumentCanBeMadeFrom) {
  struct Case {
    std::string base, socket, dir, auth;
    std::string error;
  };
  // The first row has a blank socket and directory too but reports the base host, so that check
  // comes first. Values made only of blanks count as missing.
  const Case cases[] = {
      {" ", "", "", "", "the edge needs a base host to issue certificates for"},
      {"example.test", " ", "/d", "", "the edge needs an admin socket and a storage directory"},
      {"example.test", "/s", "\t", "", "the edge needs an admin socket and a storage directory"},
      {"example.test", "/s", "/d", "control.example.test",
       R"(auth host "control.example.test" collides with the control host)"},
  };
  for (const auto& c : cases) {
    CaddyEdge e;
    e.BaseHost = c.base;
    e.AdminSocket = c.socket;
    e.StorageDir = c.dir;
    e.Control.Host = "control.example.test";
    e.Control.AuthHost = c.auth;
    auto plan = PlanCaddy({}, e);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace steerd::edge
