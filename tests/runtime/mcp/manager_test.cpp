#include "runtime/mcp/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/id.h"
#include "support/reconcile/rows.h"
#include "support/runtime/fake_mcp_database.h"

namespace steerd::runtime::mcp {
namespace {

using ::testing::HasSubstr;

// Generations as the service runner keeps them: a running unit whose release
// and runtime match is reused, anything else starts a unit in a new slot.
class FakeServiceRunner final : public MCPRuntimeManager {
 public:
  struct Unit {
    std::string fingerprint;
    reconcile::RuntimeObservation obs;
  };

  EnsuredService EnsureService(const Context&, const ServiceSpec& spec) override {
    specs.push_back(spec);
    std::string fingerprint = spec.Image + "|" + spec.Config;
    for (const auto& e : spec.Env) fingerprint += "|" + e;
    for (const auto& [name, unit] : units) {
      if (unit.fingerprint == fingerprint) return {unit.obs, false, {}};
    }
    const int n = ++starts;
    const std::string unit = "vyr-service-" + std::to_string(n) + "@mcp.service";
    reconcile::RuntimeObservation obs{NewID(), "sha256:" + std::to_string(n), unit, unit,
                                      "127.0.0.1:" + std::to_string(20000 + n)};
    if (fail_next_wait) {
      fail_next_wait = false;
      return {obs, true, Fail("unit did not become active")};
    }
    units[obs.ContainerName] = {fingerprint, obs};
    return {obs, true, {}};
  }

  Status PruneService(const Context&, const std::string& key, const std::string& keep) override {
    prunes.push_back(key + " keep " + keep);
    std::erase_if(units, [&](const auto& u) { return u.second.obs.Endpoint != keep; });
    return {};
  }

  std::map<std::string, Unit> units;
  std::vector<ServiceSpec> specs;
  std::vector<std::string> prunes;
  int starts = 0;
  bool fail_next_wait = false;
};

class MCPManagerTest : public reconcile::testing::DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Exec("DELETE FROM service_route");
    Exec("UPDATE managed_workload SET active_revision_id = NULL");
    Exec("DELETE FROM workload_revision");
    Exec("DELETE FROM managed_workload");
  }

  MCPConfig Config() {
    return MCPConfig{.Host = "mcp.vyr.test",
                     .Issuer = "https://mcp.vyr.test",
                     .Image = "forge.vyr.test/vyr/mcp:stable",
                     .DatabasePassword = "db-password",
                     .EncryptionKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                     .TenantURLTemplate = "https://{tenant}.vyr.test"};
  }

  std::unique_ptr<MCPManager> Manager(MCPConfig config) {
    return std::make_unique<MCPManager>(Q(), runner_, database_, std::move(config));
  }

  db::ManagedWorkload Workload() {
    auto w = Q().services.GetServiceWorkloadByKey(ctx_, "service:mcp");
    EXPECT_TRUE(w) << w.error().Message();
    return w.value_or(db::ManagedWorkload{});
  }

  std::string RevisionState(const std::string& id) {
    auto r = Q().workloads.GetWorkloadRevision(ctx_, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->State : "";
  }

  std::string RouteTarget() {
    auto routes = Q().services.ListActiveServiceRoutes(ctx_);
    EXPECT_TRUE(routes && routes->size() == 1u);
    return routes && !routes->empty() ? (*routes)[0].Target : "";
  }

  std::shared_ptr<FakeServiceRunner> runner_ = std::make_shared<FakeServiceRunner>();
  std::shared_ptr<testing::FakeMCPDatabase> database_ =
      std::make_shared<testing::FakeMCPDatabase>();
};

TEST_F(MCPManagerTest, AGenerationStartsIsCommittedAndIsReusedAfterwards) {
  auto manager = Manager(Config());
  ASSERT_TRUE(manager->Reconcile(ctx_));
  // A first run drops what an earlier installation left, then provisions.
  EXPECT_EQ(database_->calls(), (std::vector<std::string>{"reset", "ensure"}));
  ASSERT_EQ(runner_->specs.size(), 1u);
  const ServiceSpec& spec = runner_->specs[0];
  EXPECT_EQ(spec.Key, "mcp");
  EXPECT_EQ(spec.Port, 9091);
  EXPECT_EQ(spec.Args, (std::vector<std::string>{"--addr", ":9091"}));
  EXPECT_EQ(spec.ListenFlag, "--addr");
  EXPECT_EQ(spec.MetricsFlag, "--metrics-addr");
  EXPECT_EQ(spec.Env, (std::vector<std::string>{
                          "VYR_MCP_DB=postgres://vyr_mcp:db-password@127.0.0.1:5432/vyr_mcp",
                          "VYR_MCP_ENCRYPTION_KEY=" + Config().EncryptionKey}));
  EXPECT_EQ(spec.Config, *MCPGatewayINI(Config()));

  const auto first = runner_->units.begin()->second.obs;
  auto w = Workload();
  EXPECT_EQ(w.ObservedState, "provisioning");
  EXPECT_EQ(w.DesiredDigest, first.ImageDigest);
  EXPECT_FALSE(w.ActiveRevisionID);
  EXPECT_EQ(RevisionState(first.RevisionID), "ready");
  EXPECT_EQ(RouteTarget(), first.Endpoint);

  ASSERT_TRUE(manager->Commit(ctx_));
  w = Workload();
  EXPECT_EQ(w.ObservedState, "healthy");
  EXPECT_EQ(w.ActiveRevisionID, first.RevisionID);
  EXPECT_EQ(RevisionState(first.RevisionID), "active");
  EXPECT_EQ(runner_->prunes, (std::vector<std::string>{"mcp keep " + first.Endpoint}));

  // Nothing changed: the running generation is reused and nothing is pending.
  ASSERT_TRUE(manager->Reconcile(ctx_));
  ASSERT_TRUE(manager->Commit(ctx_));
  EXPECT_EQ(runner_->starts, 1);
  EXPECT_EQ(runner_->prunes.size(), 1u);
  EXPECT_EQ(Workload().ObservedState, "healthy");
  EXPECT_EQ(database_->calls(), (std::vector<std::string>{"reset", "ensure", "ensure"}));
}

TEST_F(MCPManagerTest, AChangedKeyStartsTheNextGenerationAndCommitStopsTheOld) {
  auto manager = Manager(Config());
  ASSERT_TRUE(manager->Reconcile(ctx_));
  ASSERT_TRUE(manager->Commit(ctx_));
  const auto old = runner_->units.begin()->second.obs;

  auto changed = Config();
  changed.EncryptionKey = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";
  auto next = Manager(changed);
  ASSERT_TRUE(next->Reconcile(ctx_));
  ASSERT_EQ(runner_->units.size(), 2u) << "the old generation keeps serving until the commit";
  reconcile::RuntimeObservation fresh;
  for (const auto& [name, unit] : runner_->units) {
    if (unit.obs.RevisionID != old.RevisionID) fresh = unit.obs;
  }
  EXPECT_EQ(RouteTarget(), fresh.Endpoint);
  EXPECT_EQ(Workload().ObservedState, "provisioning");
  EXPECT_EQ(RevisionState(old.RevisionID), "active");

  ASSERT_TRUE(next->Commit(ctx_));
  ASSERT_EQ(runner_->units.size(), 1u);
  EXPECT_EQ(runner_->units.begin()->second.obs, fresh);
  EXPECT_EQ(RevisionState(old.RevisionID), "retired");
  EXPECT_EQ(RevisionState(fresh.RevisionID), "active");
  EXPECT_EQ(Workload().ActiveRevisionID, fresh.RevisionID);
}

TEST_F(MCPManagerTest, AGenerationLeftUncommittedIsCommittedByALaterPass) {
  ASSERT_TRUE(Manager(Config())->Reconcile(ctx_));
  // The edge update failed, so no commit; then the daemon restarted.
  auto restarted = Manager(Config());
  ASSERT_TRUE(restarted->Reconcile(ctx_));
  EXPECT_EQ(runner_->starts, 1);
  EXPECT_EQ(Workload().ObservedState, "provisioning");
  ASSERT_TRUE(restarted->Commit(ctx_));
  EXPECT_EQ(Workload().ObservedState, "healthy");
  EXPECT_EQ(Workload().ActiveRevisionID, runner_->units.begin()->second.obs.RevisionID);
}

TEST_F(MCPManagerTest, FailuresDegradeTheWorkloadAndKeepTheOldGeneration) {
  auto manager = Manager(Config());
  ASSERT_TRUE(manager->Reconcile(ctx_));
  ASSERT_TRUE(manager->Commit(ctx_));
  const auto old = runner_->units.begin()->second.obs;

  auto changed = Config();
  changed.Image = "forge.vyr.test/vyr/mcp:edge";
  runner_->fail_next_wait = true;
  auto failing = Manager(changed);
  auto st = failing->Reconcile(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "deploy MCP generation: unit did not become active");
  auto w = Workload();
  EXPECT_EQ(w.ObservedState, "degraded");
  EXPECT_EQ(w.LastError, "unit did not become active");
  EXPECT_EQ(RouteTarget(), old.Endpoint);
  EXPECT_EQ(w.ActiveRevisionID, old.RevisionID);
  auto failed = pool_->QueryRowContext(
      ctx_,
      "SELECT count(*) FROM workload_revision WHERE workload_id = $1 AND state = 'failed' "
      "AND last_error = 'unit did not become active'",
      dbx::Args(w.ID));
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->Text(0), "1");
  ASSERT_TRUE(failing->Commit(ctx_)) << "nothing is pending after a failed pass";
  EXPECT_EQ(runner_->units.size(), 1u);

  auto blank = Config();
  blank.DatabasePassword = "";
  st = Manager(blank)->Reconcile(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "provision MCP database: MCP database password is empty");
  EXPECT_EQ(Workload().ObservedState, "degraded");
  // A workload row exists: the database is never dropped again.
  const auto calls = database_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), 1);
}

TEST_F(MCPManagerTest, WithoutCollaboratorsEveryPassSaysSo) {
  MCPManager manager(Q(), nullptr, database_, Config());
  auto st = manager.Reconcile(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mcp manager is not configured");
}

}  // namespace
}  // namespace steerd::runtime::mcp
