// The restore-drill operations answer from the drill runner: what it says is
// passed on, and only a queued drill is audited.

#include <gtest/gtest.h>

#include "auth/principal.h"
#include "core/id.h"
#include "core/role.h"
#include "fixture.h"
#include "handlers/mappers.h"
#include "jobs/insert.h"

namespace steerd::handlers::testing {
namespace {

// Calls the drill start and backup overview operations on a Server directly, without HTTP, and
// checks how they translate what a drill starter reports. Make wraps a starter in a new Server,
// and Operator supplies the principal that the front door would otherwise set. Two tests use a
// starter with canned answers, while another puts the real Runner on the test database. Each
// answer is a variant: index 1 holds the normal reply and index 2 the problem, so reading the
// wrong one with std::get throws.
class FakeStarter final : public backup::drill::DrillStarter {
 public:
  // Records the tenant before looking at fail, so asked also shows calls that end in an error.
  // When fail is set, ack is ignored.
  Result<backup::drill::Ack> Start(const Context&, const std::string& tenant_id) const override {
    asked.push_back(tenant_id);
    if (fail) return Fail("drill candidate: connection lost");
    return ack;
  }
  backup::drill::Availability Available(const Context&) const override { return availability; }

  backup::drill::Ack ack;
  backup::drill::Availability availability;
  bool fail = false;
  // Mutable because Start is const in the interface yet has to record its calls.
  mutable std::vector<std::string> asked;
};

class DrillsTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    // A fatal assertion in the base SetUp returns from that function only. Without this check the
    // DELETE would still run after a failed setup.
    if (HasFatalFailure()) return;
    Exec("DELETE FROM audit_log");
  }

  // A null starter is allowed and stands for drills that are not configured. Ownership is shared,
  // so a test can keep its own handle to change the starter or read asked after the call.
  std::unique_ptr<Server> Make(std::shared_ptr<const backup::drill::DrillStarter> drills) {
    Hooks hooks;
    hooks.Drills = std::move(drills);
    return std::make_unique<Server>(pool_, Q(), Settings{}, hooks);
  }

  api::RequestContext Operator() const {
    return auth::WithPrincipal(api::RequestContext(ctx_), "olga", Role(kRoleOperator));
  }
};

TEST_F(DrillsTest, StartPassesTheRunnersAnswerOnAndAuditsOnlyAQueuedDrill) {
  const std::string tenant = NewID();
  const std::string backup = "00000000-0000-4000-8000-00000000000a";
  // An empty string in the ack must come out as null: the queued case expects no detail, and the
  // unavailable case expects no backup id.
  struct Case {
    std::string name;
    backup::drill::Ack ack;
    std::optional<std::string> want_backup, want_detail;
    int64_t audit_rows;
  } cases[] = {
      {"queued", {"queued", backup, ""}, backup, std::nullopt, 1},
      {"running", {"running", backup, "acme"}, backup, "acme", 0},
      {"unavailable",
       {"unavailable", "", "no active scratch host"},
       std::nullopt,
       "no active scratch host",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tenant id, so the row audited for the queued case would otherwise be
    // counted again in the next two, which expect 0.
    Exec("DELETE FROM audit_log");
    auto starter = std::make_shared<FakeStarter>();
    starter->ack = c.ack;
    auto answer = Make(starter)->StartTenantRestoreDrill(Operator(), {UuidOf(tenant)});
    ASSERT_TRUE(answer);
    const auto& out = std::get<1>(*answer);
    EXPECT_EQ(out.status, c.ack.status);
    EXPECT_EQ(out.backup_id, c.want_backup ? std::optional(UuidOf(*c.want_backup)) : std::nullopt);
    EXPECT_EQ(out.detail, c.want_detail);
    // Comparing the whole vector also proves that the starter was asked exactly once.
    EXPECT_EQ(starter->asked, std::vector<std::string>{tenant});
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'restore_drill.start' AND "
                    "target_type = 'tenant' AND target_id = '" +
                    tenant + "'"),
              c.audit_rows);
  }

  // An error from the starter still yields an answer, with the problem of status 500 as its third
  // alternative, not a failed Result.
  auto starter = std::make_shared<FakeStarter>();
  starter->fail = true;
  auto failed = Make(starter)->StartTenantRestoreDrill(Operator(), {UuidOf(tenant)});
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<2>(*failed).problem.status, 500);

  // Without a starter the operation gives the normal reply with status unavailable, not a problem.
  auto absent = Make(nullptr)->StartTenantRestoreDrill(Operator(), {UuidOf(tenant)});
  ASSERT_TRUE(absent);
  EXPECT_EQ(std::get<1>(*absent).status, "unavailable");
  EXPECT_EQ(std::get<1>(*absent).detail, "restore drills are not configured");
}

// The drill runner itself, on the test database: a drill asked for of a
// tenant that does not run is refused 409 tenant_not_running saying why,
// neither queued nor audited; the drill beside it of a tenant that runs is
// queued as ever.
TEST_F(DrillsTest, ADrillOfATenantThatDoesNotRunIsRefusedSayingWhy) {
  class NeverRun final : public backup::drill::ScratchDrill {
    backup::drill::DrillOutcome Run(const Context&, const db::Node&,
                                    const backup::drill::Candidate&) override {
      // ADD_FAILURE records the failure and carries on; the fatal FAIL() cannot be used in a
      // function that returns a value.
      ADD_FAILURE() << "a drill ran";
      return {};
    }
  };
  // The job counts below cover the whole table, so rows left by other tests would spoil them.
  Exec("DELETE FROM job");
  Exec("DELETE FROM node");
  auto runner = std::make_shared<backup::drill::Runner>(backup::drill::Runner::Options{
      .db = pool_, .drill = std::make_shared<NeverRun>(), .queue = jobs::NewInserter(pool_)});
  // Both tenants below are tried against this one active scratch node, so the node cannot explain
  // why one is refused and the other queued.
  auto n = Q().nodes.CreateNode(ctx_, {.ID = NewID(),
                                       .Name = "scratch-1",
                                       .Address = "127.0.0.1",
                                       .SshUser = "root",
                                       .SshPort = 22,
                                       .Roles = "scratch",
                                       .WgIp = "10.0.0.9",
                                       .Status = "active",
                                       .CreatedAt = 1});
  ASSERT_TRUE(n) << n.error().Message();
  // Makes tenants that differ in name and state but hold the same kind of ok backup, which leaves
  // the state to decide the outcome. The lambda returns a value, so it must use EXPECT_TRUE and
  // not a fatal assertion.
  const auto backed_up = [&](const std::string& stem, const std::string& state) {
    auto t = MakeTenant(stem, [&](auto& p) { p.State = state; });
    auto b = Q().backups.CreateBackup(
        ctx_, {NewID(), t.ID, "abcdef01", "scheduled", 100, 200, "ok", 10, std::nullopt, 100});
    EXPECT_TRUE(b) << b.error().Message();
    return t;
  };
  const auto resting = backed_up("resting", "suspended");
  auto answer = Make(runner)->StartTenantRestoreDrill(Operator(), {UuidOf(resting.ID)});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->index(), 2u);
  // Refers into answer, which is assigned again for the live tenant, so refused must not be read
  // after that point.
  const api::Problem& refused = std::get<2>(*answer).problem;
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code, "tenant_not_running");
  EXPECT_EQ(refused.detail, "no live tenant to compare a restore with: tenant " + resting.Slug +
                                " is suspended, so its workloads are stopped");
  EXPECT_EQ(Count("SELECT count(*) FROM job"), 0);
  EXPECT_TRUE(AuditActions(resting.ID).empty());

  const auto live = backed_up("live", "active");
  answer = Make(runner)->StartTenantRestoreDrill(Operator(), {UuidOf(live.ID)});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->index(), 1u);
  EXPECT_EQ(std::get<1>(*answer).status, "queued");
  // The count was 0 after the refusal, so this single job comes from the live tenant.
  EXPECT_EQ(Count("SELECT count(*) FROM job"), 1);
}

TEST_F(DrillsTest, OverviewCarriesTheDrillSettings) {
  auto starter = std::make_shared<FakeStarter>();
  // The members are the scratch node, the hour and the enabled flag, in that order.
  starter->availability = {"scratch-1", 4, true};
  auto answer = Make(starter)->GetBackupOverview(Operator(), {});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::get<1>(*answer).drills_enabled);
  EXPECT_EQ(std::get<1>(*answer).drill_hour, 4);
  EXPECT_EQ(std::get<1>(*answer).scratch_node, "scratch-1");

  starter->availability = {"", 4, false};
  answer = Make(starter)->GetBackupOverview(Operator(), {});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(std::get<1>(*answer).drills_enabled);
  EXPECT_EQ(std::get<1>(*answer).drill_hour, 4) << "set whenever the runner exists";
  EXPECT_EQ(std::get<1>(*answer).scratch_node, std::nullopt);

  // With no starter the hour is null too, which tells drills that are not configured from a runner
  // that is switched off but still reports hour 4.
  answer = Make(nullptr)->GetBackupOverview(Operator(), {});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(std::get<1>(*answer).drills_enabled);
  EXPECT_EQ(std::get<1>(*answer).drill_hour, std::nullopt);
}

}  // namespace
}  // namespace steerd::handlers::testing
