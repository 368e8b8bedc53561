/*
 * Drives SelectRoutes with hand-made route rows and control hosts, then compares the hosts it
 * keeps and the exact notes it returns. A row ends in one of three ways: selected, skipped with a
 * note, or dropped without a word because its status is not active. Control supplies the
 * platform's own names and Route the tenant rows; the tests share no state. Besides single rows,
 * the tests cover order, duplicates, letter case and the one control setup that fails the whole
 * call.
 */
#include <gtest/gtest.h>

#include "edge/plan.h"
#include "support/edge/route_rows.h"

namespace steerd::edge {
namespace {

db::TenantRoute Route(std::string host, std::string target, std::string status = "active",
                      std::string kind = "hosted_internal") {
  return testing::RouteRow(std::move(host), std::move(kind), std::move(target), std::move(status));
}

// Keeps the order of the result, so comparing the returned list also checks sorting.
std::vector<std::string> Hosts(const std::vector<db::TenantRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.Host);
  return out;
}

// The blanks, the upper case and the empty entry matter: " MCP.example.test" has to refuse
// "mcp.EXAMPLE.test", which takes both trimming and case folding. The control host is listed as
// reserved too, yet its case expects "duplicate host", so that check comes first.
EdgeControl Control() {
  EdgeControl c;
  c.Host = "control.example.test";
  c.AuthHost = " auth.example.test ";
  c.ReservedHosts = {" MCP.example.test", "", "control.example.test"};
  return c;
}

TEST(SelectRoutes, EachRouteIsKeptOrSkippedWithItsReason) {
  struct Case {
    db::TenantRoute route;
    // A "-" expects neither a selection nor a note; other text is the one note expected.
    std::string note;  // empty: selected
  };
  // A target needs a literal address and a numeric port up to 65535, so 70000 and "http" fail.
  // IPv6 needs brackets, since in "::1:8080" the port cannot be told from the address. Notes quote
  // the target with its blanks, as stored.
  const Case cases[] = {
      {Route("a.example.test", "127.0.0.1:8080"), ""},
      {Route(" b.example.test ", " 10.0.0.5:8080 "), ""},
      {Route("c.example.test", "[::1]:8080"), ""},
      {Route("d.example.test", "[fd00::5]:65535", "active", "wireguard"), ""},
      {Route("p.example.test", "127.0.0.1:1", "pending"), "-"},
      {Route("q.example.test", "127.0.0.1:1", "disabled"), "-"},
      {Route("r.example.test", "127.0.0.1:1", "Active"), "-"},
      {Route("  ", "127.0.0.1:1"), R"(route "  " skipped: empty host)"},
      {Route("e.example.test", " "), R"(route "e.example.test" skipped: empty upstream target)"},
      {Route("f.example.test", "localhost:8080"),
       R"(route "f.example.test" skipped: target "localhost:8080" is not a concrete IP:port)"},
      {Route("g.example.test", " 10.0.0.5 "),
       R"(route "g.example.test" skipped: target " 10.0.0.5 " is not a concrete IP:port)"},
      {Route("h.example.test", "::1:8080"),
       R"(route "h.example.test" skipped: target "::1:8080" is not a concrete IP:port)"},
      {Route("i.example.test", "10.0.0.5:http"),
       R"(route "i.example.test" skipped: target "10.0.0.5:http" is not a concrete IP:port)"},
      {Route("j.example.test", "10.0.0.5:70000"),
       R"(route "j.example.test" skipped: target "10.0.0.5:70000" is not a concrete IP:port)"},
      {Route("k.example.test", "010.0.0.5:80"),
       R"(route "k.example.test" skipped: target "010.0.0.5:80" is not a concrete IP:port)"},
      {Route("l.example.test", "[fe80::1%eth0]:80"),
       R"(route "l.example.test" skipped: target "[fe80::1%eth0]:80" is not a concrete IP:port)"},
      {Route("control.example.test", "127.0.0.1:1"),
       R"(route "control.example.test" skipped: duplicate host)"},
      {Route("auth.example.test", "127.0.0.1:1"),
       R"(route "auth.example.test" skipped: duplicate host)"},
      {Route("mcp.EXAMPLE.test", "127.0.0.1:1"),
       R"(route "mcp.EXAMPLE.test" skipped: host is a reserved platform name)"},
      {Route("x.example.test\n", "127.0.0.1:1"), ""},
  };
  // Each row is selected alone, so a "duplicate host" note can only stem from the control or auth
  // host.
  for (const auto& c : cases) {
    auto got = SelectRoutes(Control(), {c.route});
    ASSERT_TRUE(got) << got.error().Message();
    if (c.note.empty()) {
      EXPECT_EQ(Hosts(got->Selected), std::vector<std::string>{c.route.Host}) << c.route.Host;
      EXPECT_TRUE(got->Notes.empty()) << c.route.Host;
      // Selected routes come back unchanged, untrimmed.
      if (!got->Selected.empty()) {
        EXPECT_EQ(got->Selected[0], c.route);
      }
    } else if (c.note == "-") {
      EXPECT_TRUE(got->Selected.empty() && got->Notes.empty()) << c.route.Status;
    } else {
      EXPECT_TRUE(got->Selected.empty()) << c.route.Host;
      EXPECT_EQ(got->Notes, std::vector<std::string>{c.note});
    }
  }
}

// Sorting is by byte value, so "B" comes before "a". Notes follow host order as well: the one for
// "a" precedes the one for "m", although "m" came before the second "a" in the input.
TEST(SelectRoutes, SortsByHostAndKeepsOneRoutePerHost) {
  std::vector<db::TenantRoute> routes = {
      Route("z.example.test", "127.0.0.1:3"), Route("a.example.test", "127.0.0.1:1"),
      Route("m.example.test", "bad"),         Route("a.example.test", "127.0.0.1:2"),
      Route("B.example.test", "127.0.0.1:4"),
  };
  auto got = SelectRoutes(EdgeControl{}, routes);
  ASSERT_TRUE(got);
  EXPECT_EQ(Hosts(got->Selected),
            (std::vector<std::string>{"B.example.test", "a.example.test", "z.example.test"}));
  EXPECT_EQ(got->Notes,
            (std::vector<std::string>{
                R"(route "a.example.test" skipped: duplicate host)",
                R"(route "m.example.test" skipped: target "bad" is not a concrete IP:port)"}));
}

// Two routes clash only when their hosts match exactly, while a reserved name also catches other
// spellings.
TEST(SelectRoutes, HostsDifferingInCaseAreDistinctButReservedNamesIgnoreCase) {
  EdgeControl c;
  c.ReservedHosts = {"grafana.example.test"};
  auto got = SelectRoutes(
      c, {Route("a.example.test", "127.0.0.1:1"), Route("A.example.test", "127.0.0.1:2"),
          Route("Grafana.Example.Test", "127.0.0.1:3")});
  ASSERT_TRUE(got);
  EXPECT_EQ(Hosts(got->Selected), (std::vector<std::string>{"A.example.test", "a.example.test"}));
  EXPECT_EQ(got->Notes,
            std::vector<std::string>{
                R"(route "Grafana.Example.Test" skipped: host is a reserved platform name)"});
}

// The collision is an error of the whole call, raised even with no routes. The auth host is
// trimmed before it is compared and quoted.
TEST(SelectRoutes, AuthHostEqualToControlHostFails) {
  EdgeControl c;
  c.Host = "control.example.test";
  c.AuthHost = " control.example.test ";
  auto got = SelectRoutes(c, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            R"(auth host "control.example.test" collides with the control host)");
}

}  // namespace
}  // namespace steerd::edge
