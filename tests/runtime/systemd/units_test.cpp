/*
 * Checks the text formats that tie systemd units to workloads, and the queries that read them
 * back. Metadata is encoded as a marked JSON description and decoded again, blocks of key=value
 * lines are parsed into unit states, and template names are joined with instance names. The query
 * tests hand a fake commander a callback with canned output, then look at the parsed units, the
 * error text or the recorded argument lists.
 */
#include "runtime/systemd/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/runtime/fake_commander.h"

using steerd::Context;
using steerd::testing::FakeCommander;
using namespace steerd::runtime::systemd;

namespace {

// The exact compact JSON of AcmeMeta(). It is compared as a string, so key order counts, and both
// must change together. There is no "service" key because AcmeMeta() leaves that field empty.
const std::string kMeta =
    R"({"tenant":"t-1","slug":"acme","kind":"tenant","revision":"r1","digest":"d","version":"v",)"
    R"("release":"/rel","runtime":"fp","port":8101,"metricsPort":8102,"started":1700000000000})";

UnitMetadata AcmeMeta() {
  UnitMetadata m;
  m.tenant_id = "t-1";
  m.slug = "acme";
  m.kind = "tenant";
  m.revision = "r1";
  m.digest = "d";
  m.version = "v";
  m.release = "/rel";
  m.runtime = "fp";
  m.port = 8101;
  m.metrics_port = 8102;
  m.started = 1700000000000;
  return m;
}

TEST(UnitMetadataTest, EncodesKeysInOrderAndLeavesOutEmptyOptionals) {
  UnitMetadata m = AcmeMeta();
  EXPECT_EQ(m.Json(), kMeta);
  EXPECT_EQ(m.Encode(), "vyr-workload " + kMeta);
  EXPECT_EQ(m.Endpoint(), "127.0.0.1:8101");
  // Swaps the two optionals: a zero metrics port drops "metricsPort", while a set service appears
  // between "kind" and "revision".
  m.metrics_port = 0;
  m.service = "mcp";
  EXPECT_EQ(m.Json(),
            R"({"tenant":"t-1","slug":"acme","kind":"tenant","service":"mcp","revision":"r1",)"
            R"("digest":"d","version":"v","release":"/rel","runtime":"fp","port":8101,)"
            R"("started":1700000000000})");
}

// The marker is required, but the space after it is not, and surrounding blanks are ignored. What
// follows must be a JSON object with fields of the right type. The substr case cuts off the
// closing brace and appends an unknown key, which decoding has to ignore.
TEST(UnitMetadataTest, DecodesOnlyMarkedDescriptions) {
  struct Case {
    std::string description;
    bool ok;
  } cases[] = {
      {"vyr-workload " + kMeta, true},
      {"vyr-workload" + kMeta, true},
      {"  vyr-workload   " + kMeta + "  \n", true},
      {"vyr-workload " + kMeta.substr(0, kMeta.size() - 1) + R"(,"extra":[1]})", true},
      {"vyr tenant acme", false},
      {kMeta, false},
      {"vyr-workload {not json", false},
      {"vyr-workload []", false},
      {R"(vyr-workload {"port":"eighty"})", false},
  };
  for (const auto& c : cases) {
    auto m = DecodeUnitMetadata(c.description);
    EXPECT_EQ(m.has_value(), c.ok) << c.description;
    // Testing m as well keeps a wrongly refused case from dereferencing an empty optional; the
    // check above has already reported it.
    if (c.ok && m) {
      EXPECT_EQ(*m, AcmeMeta()) << c.description;
    }
  }
}

TEST(ParseUnitStateTest, ReadsOneBlock) {
  // The block mixes CRLF and LF endings, a line without "=" and a repeated key. None of these may
  // spoil the other fields, and the Id in the block beats the fallback name.
  auto st = ParseUnitState(
      "Id=vyr-tenant-a@acme.service\r\nDescription=vyr-workload " + kMeta +
          "\nActiveState=active\nSubState=running\nNRestarts=3\nNoEquals\nActiveState= failed \n",
      "asked.service");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "vyr-tenant-a@acme.service");
  EXPECT_EQ(st->meta, AcmeMeta());
  EXPECT_EQ(st->active_state, " failed ");  // later key wins, printed as is
  EXPECT_EQ(st->sub_state, "running");
  EXPECT_EQ(st->restarts, 3);

  // A missing or blank Id gives way to the fallback, and with neither there is no state at all.
  // Restart counts that are empty or not a number become 0. Id and NRestarts are trimmed, unlike
  // ActiveState above.
  struct Case {
    std::string block;
    std::string fallback;
    bool ok;
    std::string name;
    int restarts;
  } cases[] = {
      {"ActiveState=active\nNRestarts=", "asked.service", true, "asked.service", 0},
      {"Id=  \nNRestarts=many", "asked.service", true, "asked.service", 0},
      {"Id= x.service \nNRestarts= 7 ", "", true, "x.service", 7},
      {"ActiveState=inactive", "", false, "", 0},
      {"", "", false, "", 0},
  };
  for (const auto& c : cases) {
    auto s = ParseUnitState(c.block, c.fallback);
    ASSERT_EQ(s.has_value(), c.ok) << c.block;
    if (!s) continue;
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->restarts, c.restarts);
    EXPECT_EQ(s->meta, UnitMetadata{});
  }
}

// The state is matched exactly, so " active" with its leading blank counts as neither. Running()
// is the wider test: it also accepts "activating" and "reloading", but not "deactivating".
TEST(UnitStatePredicatesTest, ActiveAndRunning) {
  struct Case {
    std::string state;
    bool active, running;
  } cases[] = {{"active", true, true},     {"activating", false, true},
               {"reloading", false, true}, {"failed", false, false},
               {"inactive", false, false}, {"deactivating", false, false},
               {" active", false, false}};
  for (const auto& c : cases) {
    UnitState s{.active_state = c.state};
    EXPECT_EQ(s.Active(), c.active) << c.state;
    EXPECT_EQ(s.Running(), c.running) << c.state;
  }
}

// The last case has no ".service" after the "@" and still gains it in the result.
TEST(InstanceUnitTest, TheTemplateStemTheInstanceAndTheSuffix) {
  struct Case {
    std::string template_unit, instance, want;
  } cases[] = {
      {"vyr-tenant-a@.service", "acme", "vyr-tenant-a@acme.service"},
      {"dev-service-c@.service", "mcp-gw", "dev-service-c@mcp-gw.service"},
      {"vyr-purge@.service", "x", "vyr-purge@x.service"},
      // A prefix of any length: nothing is counted off the end.
      {"a@.service", "b", "a@b.service"},
      {"vyr-tenant-b@", "acme", "vyr-tenant-b@acme.service"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstanceUnit(c.template_unit, c.instance), c.want) << c.template_unit;
  }
}

TEST(SystemdQueriesTest, ListsNamesPastStatusMarkersAndShowsThemInOneCall) {
  FakeCommander fake([](const Command& cmd) -> steerd::Result<std::string> {
    // With the "user" scope args[0] is "--user", so the subcommand sits at args[1].
    if (cmd.args[1] == "list-units") {
      // Three names must survive, in the order b, a, c. The indent and both kinds of leading
      // marker are skipped, and the socket row, the empty line and the summary line yield nothing.
      return "  vyr-tenant-b@acme.service loaded active running vyr tenant acme\n"
             "\xE2\x97\x8F vyr-tenant-a@acme.service loaded failed failed vyr tenant acme\n"
             "* vyr-tenant-c@acme.service not-found inactive dead x\n"
             "vyr-tenant-a@acme.socket loaded active running x\n"
             "\n"
             "3 loaded units listed.\n";
    }
    // Four blocks answer three names. The second has no Id and takes the second name asked for,
    // tenant-a; the fourth matches no request but is kept under its own Id.
    return "Id=vyr-tenant-b@acme.service\nActiveState=active\nNRestarts=1\n\n"
           "ActiveState=failed\n\n"
           "Id=vyr-tenant-c@acme.service\nActiveState=inactive\n\n"
           "Id=stray.service\nActiveState=active\n";
  });
  auto units = SystemdUnits(Context::Background(), &fake, "user", "vyr-tenant-*@acme.service");
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 4u);
  // Results come back sorted by name, not in listing or block order, so the stray unit is first
  // and tenant-b, listed first, is third.
  EXPECT_EQ((*units)[0].name, "stray.service");
  EXPECT_EQ((*units)[1].name, "vyr-tenant-a@acme.service");  // Id-less block, by position
  EXPECT_EQ((*units)[1].active_state, "failed");
  EXPECT_EQ((*units)[2].restarts, 1);

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "systemctl");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--user", "list-units", "--type=service", "--all", "--plain",
                                      "--no-legend", "--no-pager", "vyr-tenant-*@acme.service"}));
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"--user", "show", "--no-pager",
                                      "--property=Id,Description,ActiveState,SubState,NRestarts",
                                      "vyr-tenant-b@acme.service", "vyr-tenant-a@acme.service",
                                      "vyr-tenant-c@acme.service"}));
}

// An empty listing has to end the query, since `systemctl show` without unit names prints the
// properties of the manager itself.
TEST(SystemdQueriesTest, EmptyListingRunsNoShow) {
  FakeCommander fake([](const Command&) -> steerd::Result<std::string> { return "\n"; });
  auto units = SystemdUnits(Context::Background(), &fake, "system", "vyr-*.service");
  ASSERT_TRUE(units);
  EXPECT_TRUE(units->empty());
  EXPECT_EQ(fake.calls().size(), 1u);
  // The "system" scope adds no flag, so the subcommand moves up to args[0].
  EXPECT_EQ(fake.calls()[0].args[0], "list-units");
}

// Each query puts its own prefix before the commander's message. A null commander is reported as
// an error in the same way instead of being called.
TEST(SystemdQueriesTest, FailuresNameTheQuery) {
  FakeCommander fake([](const Command&) -> steerd::Result<std::string> {
    return steerd::Fail("systemctl: exit status 1: boom");
  });
  auto ctx = Context::Background();
  auto names = SystemdUnitNames(ctx, &fake, "system", "x");
  EXPECT_EQ(names.error().Message(), "list workload units: systemctl: exit status 1: boom");
  auto many = SystemdShowUnits(ctx, &fake, "system", {"a.service"});
  EXPECT_EQ(many.error().Message(), "show units: systemctl: exit status 1: boom");
  auto one = SystemdShowUnit(ctx, &fake, "system", "a.service");
  EXPECT_EQ(one.error().Message(), "show unit a.service: systemctl: exit status 1: boom");
  auto none = SystemdShowUnit(ctx, nullptr, "system", "a.service");
  EXPECT_EQ(none.error().Message(), "show unit a.service: systemd commander is not configured");
}

TEST(SystemdQueriesTest, ShowUnitTakesTheAskedNameAsFallback) {
  FakeCommander fake([](const Command&) -> steerd::Result<std::string> {
    return "ActiveState=inactive\nSubState=dead\n";
  });
  auto one = SystemdShowUnit(Context::Background(), &fake, "system", "gone.service");
  ASSERT_TRUE(one);
  // The outer result tells whether the query ran, the inner optional whether its output gave a
  // named unit.
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->name, "gone.service");
  EXPECT_EQ((*one)->sub_state, "dead");
}

}  // namespace
