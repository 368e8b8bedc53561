// The MCP gateway's manager with the real service runner under a private
// systemd user manager: the stand-in gateway runs from a release of the fake
// registry, and its workload, revision and route rows are those of a real
// control database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/service_runner.h"
#include "runtime/runner.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/reconcile/rows.h"
#include "support/runtime/fake_mcp_database.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/user_manager.h"

namespace steerd::runtime::mcp {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";

class GatewayManagerTest : public reconcile::testing::DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    auto m = testing::UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    testing::UseManagerHome(*manager_);
    std::ifstream in(kStandin, std::ios::binary);
    const std::string standin(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(standin.empty());
    registry_.PublishRelease(
        "ops", "mcp", "stable-1700000000-bbbbbbb",
        testing::BuildTarGz({{.name = "bin/mcp", .mode = 0755, .content = standin}}));

    auto resolver = std::make_shared<artifacts::GenericPackageResolver>();
    resolver->base_url = registry_.base_url();
    resolver->owner = "ops";
    auto s = testing::UserScopeRunnerSettings(*manager_, resolver);
    node_ = std::make_shared<SystemdNodeRunner>(std::move(s));
    services_ = std::make_shared<SystemdServiceRunner>(
        node_, [this](std::string_view line) { log_.emplace_back(line); });

    Exec("DELETE FROM service_route");
    Exec("UPDATE managed_workload SET active_revision_id = NULL");
    Exec("DELETE FROM workload_revision");
    Exec("DELETE FROM managed_workload");
  }

  MCPConfig Config(const std::string& key) {
    return MCPConfig{.Host = "mcp.vyr.test",
                     .Issuer = "https://mcp.vyr.test",
                     .Image = "registry.vyr.test/ops/mcp:stable",
                     .DatabasePassword = "gateway-password",
                     .EncryptionKey = key,
                     .TenantURLTemplate = "https://{tenant}.vyr.test"};
  }

  MCPManager Manager(const std::string& key) {
    return MCPManager(Q(), services_, database_, Config(key));
  }

  db::ManagedWorkload Workload() {
    auto w = Q().services.GetServiceWorkloadByKey(ctx_, "service:mcp");
    EXPECT_TRUE(w) << w.error().Message();
    return w.value_or(db::ManagedWorkload{});
  }

  db::WorkloadRevision Revision(const std::string& id) {
    auto r = Q().workloads.GetWorkloadRevision(ctx_, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(db::WorkloadRevision{});
  }

  std::string Route() {
    auto routes = Q().services.ListActiveServiceRoutes(ctx_);
    EXPECT_TRUE(routes && routes->size() == 1u);
    if (!routes || routes->empty()) return "";
    EXPECT_EQ((*routes)[0].Host, "mcp.vyr.test");
    EXPECT_EQ((*routes)[0].ProxyPolicy, "service_sse");
    return (*routes)[0].Target;
  }

  std::string ActiveState(const std::string& unit) {
    auto shown = systemd::SystemdShowUnit(ctx_, exec_.get(), "user", unit);
    EXPECT_TRUE(shown) << shown.error().Message();
    return shown && *shown ? (*shown)->active_state : "";
  }

  long Resets() {
    const auto calls = database_->calls();
    return std::count(calls.begin(), calls.end(), "reset");
  }

  nlohmann::json Dump(const std::string& endpoint) {
    httpclient::Client http;
    auto got = http.Do(ctx_, {.url = "http://" + endpoint + "/standin/dump"});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? nlohmann::json::parse(got->body) : nlohmann::json{};
  }

  std::unique_ptr<testing::UserManager> manager_;
  testing::FakeRegistry registry_;
  std::shared_ptr<systemd::ExecCommander> exec_ = std::make_shared<systemd::ExecCommander>();
  std::shared_ptr<SystemdNodeRunner> node_;
  std::shared_ptr<SystemdServiceRunner> services_;
  std::shared_ptr<testing::FakeMCPDatabase> database_ =
      std::make_shared<testing::FakeMCPDatabase>();
  std::vector<std::string> log_;
};

TEST_F(GatewayManagerTest, AChangedKeyStartsTheNextSlotAndCommitStopsTheOld) {
  const std::string first_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto manager = Manager(first_key);
  auto st = manager.Reconcile(ctx_);
  ASSERT_TRUE(st) << st.error().Message() << manager_->Log();
  EXPECT_EQ(Resets(), 1);
  const std::string first_unit = testing::UnitPrefix() + "-service-a@mcp.service";
  EXPECT_EQ(ActiveState(first_unit), "active");
  auto w = Workload();
  EXPECT_EQ(w.ObservedState, "provisioning");
  ASSERT_TRUE(w.DesiredDigest);
  const std::string first_endpoint = Route();
  auto dump = Dump(first_endpoint);
  const auto args = dump["args"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "--addr");
  EXPECT_EQ(args[1], first_endpoint);
  EXPECT_EQ(args[2], "--metrics-addr");
  EXPECT_THAT(dump["env"].get<std::vector<std::string>>(),
              Contains("VYR_MCP_ENCRYPTION_KEY=" + first_key));
  EXPECT_THAT(dump["ini"].get<std::string>(),
              HasSubstr("[gateway]\nissuer = `https://mcp.vyr.test`"));
  EXPECT_THAT(log_, Contains(HasSubstr("reconcile: started service candidate " + first_unit)));

  ASSERT_TRUE(manager.Commit(ctx_));
  w = Workload();
  EXPECT_EQ(w.ObservedState, "healthy");
  ASSERT_TRUE(w.ActiveRevisionID);
  const std::string first_revision = *w.ActiveRevisionID;
  EXPECT_EQ(Revision(first_revision).State, "active");
  EXPECT_EQ(Revision(first_revision).Endpoint, first_endpoint);

  // A new key: the next generation starts in the next slot beside the old,
  // which keeps running until the commit.
  auto next = Manager("ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=");
  st = next.Reconcile(ctx_);
  ASSERT_TRUE(st) << st.error().Message() << manager_->Log();
  const std::string second_unit = testing::UnitPrefix() + "-service-b@mcp.service";
  EXPECT_EQ(ActiveState(second_unit), "active");
  EXPECT_EQ(ActiveState(first_unit), "active");
  const std::string second_endpoint = Route();
  EXPECT_NE(second_endpoint, first_endpoint);
  EXPECT_EQ(Workload().ObservedState, "provisioning");

  ASSERT_TRUE(next.Commit(ctx_));
  EXPECT_NE(ActiveState(first_unit), "active");
  EXPECT_EQ(ActiveState(second_unit), "active");
  EXPECT_EQ(Revision(first_revision).State, "retired");
  w = Workload();
  EXPECT_EQ(w.ObservedState, "healthy");
  ASSERT_TRUE(w.ActiveRevisionID);
  EXPECT_EQ(Revision(*w.ActiveRevisionID).Endpoint, second_endpoint);
  EXPECT_EQ(Resets(), 1) << "a workload row exists: the database is kept";

  // Nothing changed: the running generation is reused.
  ASSERT_TRUE(next.Reconcile(ctx_));
  EXPECT_EQ(Route(), second_endpoint);
  EXPECT_EQ(Workload().ObservedState, "healthy");
}

}  // namespace
}  // namespace steerd::runtime::mcp
