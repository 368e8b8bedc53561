/*
 * Pins the unit naming rules, the timestamp and show-output parsers, and the commands the
 * supervisor issues, all without a running systemd. In the supervisor tests the parts meet: the
 * names from list-units are passed to show, the blocks it prints are parsed, and a metadata lookup
 * decides which units are kept. A fake commander answers from canned text and records the
 * arguments. kShow feeds both the parser and the supervisor tests, so a change to it reaches both.
 */
#include "runtime/systemd/managed_units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/runtime/fake_commander.h"

namespace steerd::runtime::systemd {
namespace {

using steerd::testing::FakeCommander;

// Takes whole seconds since the epoch, whereas the `started` field of the metadata counts
// milliseconds: 1700000000000 there is the same instant as At(1700000000).
Instant At(int64_t seconds) { return Instant(std::chrono::seconds(seconds)); }

// The prefix is trimmed, and a blank one falls back to "vyr" in the glob as well.
TEST(ManagedUnitNames, PrefixAndGlob) {
  EXPECT_EQ(WorkloadPrefix("  "), "vyr");
  EXPECT_EQ(WorkloadPrefix(" dev "), "dev");
  EXPECT_EQ(ManagedUnitGlob(""), "vyr-*.service");
  EXPECT_EQ(ManagedUnitGlob("dev"), "dev-*.service");
}

// A name is reported by the first check it fails: the empty name also lacks the .service suffix
// but is called missing. The long name has 4 + 244 + 8 = 256 bytes, one too many, while the one
// after the loop has 255. An empty prefix stands for "vyr", and with "dev" a vyr- name is refused.
// A dot is an allowed character, but two in a row are not.
TEST(ManagedUnitNames, ChecksInOrder) {
  struct Case {
    std::string prefix;
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "", "unit name is required"},
      {"", "vyr-" + std::string(244, 'a') + ".service", "unit name is longer than 255 characters"},
      {"", "vyr-edge.socket", R"(unit "vyr-edge.socket" is not a .service unit)"},
      {"", "other-edge.service",
       R"(unit "other-edge.service" is not managed by this control plane)"},
      {"dev", "vyr-tenant-a@x.service",
       R"(unit "vyr-tenant-a@x.service" is not managed by this control plane)"},
      {"", "vyr-a b.service",
       R"(unit "vyr-a b.service" contains a character that is not allowed in a unit name)"},
      {"", "vyr-żółw.service",
       R"(unit "vyr-żółw.service" contains a character that is not allowed in a unit name)"},
      {"", "vyr-a..b.service", R"(unit "vyr-a..b.service" is not a valid unit name)"},
      {"", "vyr-tenant-a@acme.service", ""},
      {"", R"(vyr-service-a@mcp\x2dgw.service)", ""},
      {"dev", "dev-tenant-c@a_b:c.service", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateManagedUnitName(c.prefix, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // 255 bytes pass the length check.
  EXPECT_TRUE(ValidateManagedUnitName("", "vyr-" + std::string(243, 'a') + ".service"));
}

// The accepted forms all name one instant: 16:00 at +0200 and 09:30 at -0430 are both 14:00 UTC,
// and a time without a zone is read as UTC. A day that does not exist, such as 30 February, is
// refused instead of rolling over into March. The messages quote the text without its weekday and
// outer blanks.
TEST(SystemdTimestamps, ReadsTheFormsSystemdPrints) {
  struct Case {
    std::string text;
    std::optional<Instant> at;
    std::string error;
  } cases[] = {
      {"@1765720800", At(1765720800), ""},
      {" Mon 2025-12-14 14:00:00 UTC ", At(1765720800), ""},
      {"Mon 2025-12-14 16:00:00 +0200", At(1765720800), ""},
      {"Mon 2025-12-14 09:30:00 -0430", At(1765720800), ""},
      {"Mon 2025-12-14 14:00:00", At(1765720800), ""},
      {"", std::nullopt, "empty timestamp"},
      {"n/a", std::nullopt, R"(unrecognised timestamp "n/a")"},
      // An abbreviation names no offset this process can be sure of.
      {"Mon 2025-12-14 15:00:00 CET", std::nullopt,
       R"(unrecognised timestamp "2025-12-14 15:00:00 CET")"},
      {"Mon 2025-02-30 15:00:00 UTC", std::nullopt,
       R"(unrecognised timestamp "2025-02-30 15:00:00 UTC")"},
      {"@17x", std::nullopt, R"(unrecognised timestamp "@17x")"},
  };
  for (const auto& c : cases) {
    auto at = ParseSystemdTimestamp(c.text);
    if (c.at) {
      ASSERT_TRUE(at) << c.text << ": " << at.error().Message();
      EXPECT_EQ(*at, *c.at) << c.text;
    } else {
      ASSERT_FALSE(at) << c.text;
      EXPECT_EQ(at.error().Message(), c.error);
    }
  }
}

// Builds metadata for a tenant when `service` is empty and for a service otherwise; only a tenant
// gets an id. The id must be composed before `slug` and `service` are moved from.
UnitMetadata Meta(std::string slug, std::string service = "", int port = 0, int64_t started = 0) {
  UnitMetadata m;
  m.tenant_id = service.empty() ? "t-" + slug : "";
  m.slug = std::move(slug);
  m.service = std::move(service);
  m.revision = "rev-1";
  m.version = "stable-1";
  m.port = port;
  m.started = started;
  return m;
}

// Four blocks separated by blank lines, each there for a reason. The first has CRLF endings and a
// trailing blank after "active". The second has no Id and must be dropped. The third has a restart
// count that is no number and has never been active. The fourth ends without a blank line, so the
// parser has to emit the last block at the end of the text.
const std::string kShow =
    "Id=vyr-tenant-a@acme.service\r\n"
    "Description=vyr tenant acme\r\n"
    "ActiveState=active \r\n"
    "SubState=running\r\n"
    "NRestarts=3\r\n"
    "ActiveEnterTimestampMonotonic=123456\r\n"
    "ActiveEnterTimestamp=@1765720800\r\n"
    "\r\n"
    "Description=no id\n"
    "\n"
    "Id=vyr-service-a@mcp.service\n"
    "ActiveState=activating\n"
    "NRestarts=lots\n"
    "ActiveEnterTimestampMonotonic=0\n"
    "ActiveEnterTimestamp=\n"
    "\n"
    "Id=vyr-edge.service\n"
    "ActiveState=failed\n";

TEST(ParseUnitShow, WithALookupOnlyKnownUnitsWithTheirMetadata) {
  // The transparent comparator lets find() take the string_view from the lookup without building a
  // std::string.
  std::map<std::string, UnitMetadata, std::less<>> metas = {
      {"vyr-tenant-a@acme.service", Meta("acme", "", 18080, 1700000000000)},
      {"vyr-service-a@mcp.service", Meta("mcp", "mcp", 18090, 1700000000000)},
  };
  // Returning nullopt drops the unit, which is why vyr-edge.service is missing from the result
  // although its block is complete.
  auto units = ParseUnitShow(kShow, [&](std::string_view unit) -> std::optional<UnitMetadata> {
    auto it = metas.find(unit);
    if (it == metas.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_EQ(units.size(), 2u);
  // The monotonic stamp is not zero here, so ActiveEnterTimestamp replaces the start time from the
  // metadata. The endpoint is the loopback address with the metadata's port.
  EXPECT_EQ(units[0], (ManagedUnit{"vyr-tenant-a@acme.service", "tenant", "t-acme", "acme", "",
                                   "rev-1", "stable-1", "127.0.0.1:18080", "active", "running", 3,
                                   At(1765720800), true}));
  // Never active since its start: the start instant stays.
  EXPECT_EQ(units[1], (ManagedUnit{"vyr-service-a@mcp.service", "service", "", "mcp", "mcp",
                                   "rev-1", "stable-1", "127.0.0.1:18090", "activating", "", 0,
                                   At(1700000000), true}));
}

TEST(ParseUnitShow, WithoutALookupEveryUnitWithWhatSystemdSays) {
  // With no lookup, each block that has an Id is kept, three of the four. The second unit has no
  // metadata start time to fall back on, so its Since stays at the zero instant, and with no
  // service known its kind reads as tenant despite its name.
  auto units = ParseUnitShow(kShow, nullptr);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].Since, At(1765720800));
  EXPECT_EQ(units[1].Kind, "tenant");
  EXPECT_EQ(units[1].Endpoint, "");
  EXPECT_EQ(units[1].Since, Instant{});
  EXPECT_EQ(units[2].Name, "vyr-edge.service");
  EXPECT_FALSE(units[2].Running);
  // Line feeds alone read the same.
  std::string lf = kShow;
  for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
  EXPECT_EQ(ParseUnitShow(lf, nullptr), units);
}

// Each call to Supervisor() builds a new object that points at the fixture's commander_, so the
// recorded calls add up across several supervisors within one test. The lookup knows the acme
// tenant alone, which makes the edge unit the stranger in these tests.
class SupervisorTest : public ::testing::Test {
 protected:
  ManagedUnitSupervisor Supervisor() {
    return ManagedUnitSupervisor(
        {&commander_, "user", "vyr", [this](std::string_view unit) -> std::optional<UnitMetadata> {
           if (unit == "vyr-tenant-a@acme.service") return Meta("acme");
           return std::nullopt;
         }});
  }

  std::string list_ =
      "vyr-edge.service loaded active running edge\n"
      "vyr-tenant-a@acme.service loaded active running acme\n";
  std::string show_ = kShow;
  std::optional<Error> fail_;
  // The canned texts are read when a command runs, so a test may change list_, show_ or fail_ at
  // any point before the call. The verb is the second argument because --user comes first. Other
  // commands, restart among them, get the journal text.
  FakeCommander commander_{[this](const Command& cmd) -> Result<std::string> {
    if (fail_) return Fail(*fail_);
    if (cmd.path == "systemctl" && cmd.args.at(1) == "list-units") return list_;
    if (cmd.path == "systemctl" && cmd.args.at(1) == "show") return show_;
    return std::string("journal text\n");
  }};
  Context ctx_ = Context::Background();
};

// Both listed names go into a single show call, and the metadata filter is applied to its output,
// not to the names beforehand.
TEST_F(SupervisorTest, ListsOnlyUnitsWithMetadataSorted) {
  auto units = Supervisor().ManagedUnits(ctx_);
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].Name, "vyr-tenant-a@acme.service");
  auto calls = commander_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].args,
              ::testing::ElementsAre("--user", "list-units", "--type=service", "--all", "--plain",
                                     "--no-legend", "--no-pager", "vyr-*.service"));
  EXPECT_THAT(calls[1].args,
              ::testing::ElementsAre("--user", "show", "--no-pager", "--timestamp=unix",
                                     "--property=Id,Description,ActiveState,SubState,NRestarts,"
                                     "ActiveEnterTimestampMonotonic,ActiveEnterTimestamp",
                                     "vyr-edge.service", "vyr-tenant-a@acme.service"));
}

// systemctl show without a unit name prints the properties of the manager itself, so an empty list
// has to end before that command.
TEST_F(SupervisorTest, NoMatchingUnitsRunsNoShow) {
  list_ = "";
  auto units = Supervisor().ManagedUnits(ctx_);
  ASSERT_TRUE(units && units->empty());
  EXPECT_EQ(commander_.calls().size(), 1u);
}

TEST_F(SupervisorTest, RestartsOnlyUnitsThisRunnerLaunched) {
  auto restarted = Supervisor().RestartManagedUnit(ctx_, "vyr-tenant-a@acme.service");
  ASSERT_TRUE(restarted && *restarted) << restarted.error().Message();
  // The count of 3 comes from kShow, so the unit's state is queried after the restart and returned
  // to the caller.
  EXPECT_EQ((*restarted)->Restarts, 3);
  EXPECT_THAT(commander_.calls()[0].args,
              ::testing::ElementsAre("--user", "restart", "vyr-tenant-a@acme.service"));

  // The edge's own unit and a purge unit are not restarted.
  auto unknown = Supervisor().RestartManagedUnit(ctx_, "vyr-edge.service");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // A purge unit is a validation error, unlike the edge unit, whose answer is a success without a
  // value.
  for (const char* purge : {"vyr-purge@acme.service", "vyr-drill-purge.service"}) {
    auto refused = Supervisor().RestartManagedUnit(ctx_, purge);
    ASSERT_FALSE(refused) << purge;
    EXPECT_TRUE(refused.error().Is(ErrorKind::kValidation));
  }
  // The restart and the query after it are the two calls; the three refusals ran no command.
  EXPECT_EQ(commander_.calls().size(), 2u);
}

TEST_F(SupervisorTest, JournalArgumentsAndFailuresNameTheUnit) {
  // A blank start time leaves out --since altogether. One that is not blank is passed on as given,
  // so the trailing blank of "-1h " survives in the argument.
  auto text = Supervisor().UnitJournal(ctx_, "vyr-tenant-a@acme.service", 50, "  ");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "journal text\n");
  ASSERT_TRUE(Supervisor().UnitJournal(ctx_, "vyr-tenant-a@acme.service", 5, "-1h "));
  auto calls = commander_.calls();
  EXPECT_EQ(calls[0].path, "journalctl");
  EXPECT_THAT(calls[0].args,
              ::testing::ElementsAre("--user", "--no-pager", "--output=short-iso",
                                     "--unit=vyr-tenant-a@acme.service", "--lines=50"));
  EXPECT_EQ(calls[1].args.back(), "--since=-1h ");

  // From here on every command fails, and each operation puts its own context in front of the same
  // underlying error.
  fail_ = Error("exit status 1: no journal");
  auto failed = Supervisor().UnitJournal(ctx_, "vyr-tenant-a@acme.service", 5, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "read journal for vyr-tenant-a@acme.service: exit status 1: no journal");
  auto restart = Supervisor().RestartManagedUnit(ctx_, "vyr-tenant-a@acme.service");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Message(),
            "restart unit vyr-tenant-a@acme.service: exit status 1: no journal");
  auto listed = Supervisor().ManagedUnits(ctx_);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Message(), ::testing::StartsWith("list workload units: "));
}

}  // namespace
}  // namespace steerd::runtime::systemd
