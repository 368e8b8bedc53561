/*
 * Checks the path of a role list from operator input to the units it stops. ParseRoles turns input
 * into the stored, comma-separated form or refuses it; SplitRoles and ExpandRoles read that form
 * back without correcting it; TeardownCommand turns it into a shell script. The scripts are never
 * run here, only compared as text or taken apart by StoppedInOrder.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fleet/roles.h"
#include "fleet/teardown.h"

namespace steerd::fleet {
namespace {

// Accepted names are trimmed, lowercased, sorted and freed of repeats, so " Edge ", "APP", "edge"
// is stored as "app,edge". The word all is stored as it is, even next to a role it covers.
TEST(ParseRoles, NormalisesOrRefuses) {
  struct Case {
    std::vector<std::string> input;
    std::string want;  // the stored list, or the error text
    bool ok;
  };
  // Both scratch conflicts give this one text. The pair "all" and "scratch" names app too, because
  // all includes it.
  const std::string scratch_and_app =
      "role \"scratch\" may not be combined with \"app\": the drill drops tenant databases by "
      "name on the scratch host";
  const std::vector<Case> cases = {
      {{" Edge ", "APP", "edge"}, "app,edge", true},
      {{"all"}, "all", true},
      {{"scratch"}, "scratch", true},
      {{"grafana", "collector", "edge"}, "collector,edge,grafana", true},
      {{"all", "edge"}, "all,edge", true},
      {{}, "at least one role is required", false},
      {{"edge", ""}, "unknown role \"\"", false},
      {{"edge", "Web "}, "unknown role \"web\"", false},
      {{"all", "scratch"}, scratch_and_app, false},
      {{"scratch", "app"}, scratch_and_app, false},
  };
  for (const auto& c : cases) {
    auto got = ParseRoles(c.input);
    if (c.ok) {
      ASSERT_TRUE(got) << c.want << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(SplitAndExpandRoles, ReadStoredLists) {
  EXPECT_EQ(SplitRoles(" edge , ,app "), (std::vector<std::string>{"edge", "app"}));
  EXPECT_TRUE(SplitRoles("").empty());
  using Set = std::set<std::string, std::less<>>;
  // all is replaced by its four roles and does not stay in the set; scratch is not among them and
  // must be named.
  EXPECT_EQ(ExpandRoles("all,scratch"), (Set{"app", "collector", "edge", "grafana", "scratch"}));
  // Entries are taken as they are: a capitalised name is no known role.
  EXPECT_EQ(ExpandRoles("Edge"), (Set{"Edge"}));
  EXPECT_TRUE(ExpandRoles("").empty());
}

// The units a teardown script stops, in order, read back from the script.
std::vector<std::string> StoppedInOrder(const std::string& script) {
  std::vector<std::string> out;
  // Reading starts after the definition of the helper function; 12 is the length of the marker
  // searched for and must change with it.
  const std::string body = script.substr(script.find("|| true; }; ") + 12);
  for (size_t at = 0;;) {
    size_t unit = body.find("systemctl stop '", at);
    size_t group = body.find("vyr_stop_units '", at);
    // npos is the largest size_t, so min picks the nearer call and yields npos only when both
    // kinds are used up.
    size_t next = std::min(unit, group);
    if (next == std::string::npos) break;
    size_t open = body.find('\'', next);
    // A direct stop ends at its redirection, a helper call at the semicolon. The quotes stay in
    // the slice, so two patterns given to one call form a single entry.
    size_t end = body.find(next == unit ? " >/dev/null" : ";", open);
    out.push_back(body.substr(open, end - open));
    at = end;
  }
  return out;
}

TEST(TeardownCommand, StopsTheRoleUnitsInOrder) {
  EXPECT_EQ(
      TeardownCommand("edge"),
      "set -u; if ! command -v systemctl >/dev/null 2>&1; then echo 'no systemd on this host' "
      ">&2; exit 1; fi; vyr_stop_units() { systemctl stop \"$@\" >/dev/null 2>&1 || true; }; "
      "systemctl stop 'vyr-caddy.service' >/dev/null 2>&1 || true; systemctl stop "
      "'vyr-alloy.service' >/dev/null 2>&1 || true; vyr_stop_units 'vyr-wireguard@*.service'; "
      "true");
  struct Case {
    std::string roles;
    std::vector<std::string> stopped;
  };
  // For "all" no drill unit is stopped, as that belongs to scratch. "Edge,web" holds no known
  // role, so just the two units common to every list here remain, the tunnel last.
  const std::vector<Case> cases = {
      {"all",
       {"'vyr-caddy.service'", "'vyr-address-dataset.timer'",
        "'vyr-tenant-*.service' 'vyr-service-*.service'", "'vyr-prometheus.service'",
        "'vyr-victorialogs.service'", "'vyr-grafana.service'", "'vyr-alloy.service'",
        "'vyr-wireguard@*.service'"}},
      {"scratch", {"'vyr-drill*.service'", "'vyr-alloy.service'", "'vyr-wireguard@*.service'"}},
      {"Edge,web", {"'vyr-alloy.service'", "'vyr-wireguard@*.service'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoppedInOrder(TeardownCommand(c.roles)), c.stopped) << c.roles;
  }
}

}  // namespace
}  // namespace steerd::fleet
