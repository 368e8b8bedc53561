// The serving sequence run in this process, with recording fakes in place of
// the workload runtime, tenant databases and edge that this build does not
// carry: an operator creates a tenant over the API and the daemon's own
// periodic and triggered passes bring it to "active".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/daemon.h"
#include "cmd/in_process.h"
#include "cmd/steerd/entry.h"
#include "cmd/steerd/serve.h"
#include "core/id.h"
#include "core/log.h"
#include "db/queries.h"
#include "dbx/conn.h"
#include "support/pg/test_database.h"
#include "support/reconcile/fakes.h"
#include "tenantdb/manager.h"

namespace steerd {
namespace {

using reconcile::RuntimeObservation;
using reconcile::testing::CallLog;
using ::testing::HasSubstr;
using testing::HttpGet;
using testing::HttpRequest;

using testing::After;
using testing::CapturedLog;
using testing::Eventually;
using testing::InProcessDaemon;
constexpr char kTenantDBSecret[] = "walk-test-tenant-db-secret";

// Every generation it starts listens at one endpoint and is observed there.
class OneEndpointRuntime final : public reconcile::testing::FakeNodeRunner {
 public:
  OneEndpointRuntime(std::shared_ptr<CallLog> log, RuntimeObservation obs)
      : FakeNodeRunner(std::move(log)), obs_(std::move(obs)) {}
  Result<std::string> Endpoint(const Context&, const std::string&,
                               const std::string& slug) override {
    if (auto st = Call("NodeRunner.Endpoint", slug); !st) return Fail(st.error());
    return obs_.Endpoint;
  }
  Result<RuntimeObservation> Observation(const Context&, const std::string& tenant_id,
                                         const std::string& slug) override {
    if (auto st = Call("NodeRunner.Observation", slug.empty() ? tenant_id : slug); !st) {
      return Fail(st.error());
    }
    return obs_;
  }

 private:
  RuntimeObservation obs_;
};

// An edge that fails every sync until it is mended.
class MendableEdge final : public reconcile::testing::FakeEdgeSyncer {
 public:
  using FakeEdgeSyncer::FakeEdgeSyncer;
  std::atomic<bool> mended{false};
  Status Sync(const Context&) override {
    auto st = Call("EdgeSyncer.Sync");
    if (!mended) return Fail("edge down");
    return st;
  }
};

// The value of one series in a scrape; -1 when it is missing.
double Sample(const std::string& scrape, const std::string& series) {
  std::string v = After(scrape, "\n" + series + " ");
  return v.empty() ? -1 : std::stod(v);
}

// A JSON text field of a flat answer, or empty.
std::string Field(const std::string& body, const std::string& name) {
  std::string marker = "\"" + name + "\":\"";
  size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  size_t from = at + marker.size();
  return body.substr(from, body.find('"', from) - from);
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testpg::TestDatabase::Create(testpg::kEmpty);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    std::string tmpl = ::testing::TempDir() + "steerd-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    testing::UnsetWalkEnvironment();
    std::filesystem::remove_all(dir_);
  }

  // The configuration as the daemon resolves it from its file and
  // environment.
  config::File Configure() {
    std::string path = dir_ + "/steerd.ini";
    std::ofstream(path) << testing::DaemonIni(dir_, "127.0.0.1:0", "127.0.0.1:0",
                                              "[reconcile]\n"
                                              "interval = 1s\n"
                                              "[auth]\n"
                                              "mode = off\n");
    auto server = testpg::ServerDSN();
    EXPECT_TRUE(server);
    auto cfg = testing::ResolveConfig(
        path, testing::WalkEnvironment(db_->DSN(), server.value_or(""), kTenantDBSecret));
    EXPECT_TRUE(cfg) << log_.Text();
    return cfg.value_or(config::File{});
  }

  CapturedLog log_;
  std::unique_ptr<testpg::TestDatabase> db_;
  std::string dir_;
};

TEST_F(WalkTest, NewTenantBecomesActiveThroughTheDaemonsPasses) {
  CapturedLog& log = log_;
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:7", "cid-7", "vyr-tenant-walker", "127.0.0.1:9957"};
  auto runtime = std::make_shared<OneEndpointRuntime>(calls, obs);
  auto edge = std::make_shared<MendableEdge>(calls);
  config::File cfg = Configure();
  ASSERT_FALSE(HasFailure());
  InProcessDaemon daemon(
      cfg, {runtime, std::make_shared<reconcile::testing::FakeTenantDBManager>(calls), edge});

  ASSERT_TRUE(Eventually([&] {
    return log.Text().find("steerd listening on ") != std::string::npos;
  })) << log.Text();
  std::string api = After(log.Text(), "steerd listening on ");
  std::string metrics = After(log.Text(), "steerd metrics listening on ");
  auto scrape = [&] { return HttpGet(metrics, "/metrics").body; };

  // Periodic passes run from the start; while the edge is down each fails,
  // and the log names the failure once rather than every second.
  ASSERT_TRUE(Eventually([&] {
    return Sample(scrape(), "vyr_reconcile_runs_total{result=\"error\"}") >= 2;
  })) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("reconcile: edge sync: edge down"));
  size_t said = 0;
  for (size_t at = 0; (at = log.Text().find("edge sync: edge down", at)) != std::string::npos;
       ++at) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log.Text();
  edge->mended = true;
  ASSERT_TRUE(Eventually([&] {
    return Sample(scrape(), "vyr_reconcile_runs_total{result=\"ok\"}") >= 1;
  })) << log.Text();

  // An operator creates the tenant; the trigger and the periodic passes
  // bring it forward.
  auto created =
      HttpRequest(api, "POST", "/v1/tenants",
                  R"({"slug":"walker","displayName":"Walker","signupAdminEmail":"ops@vyr.test"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Field(created.body, "id");
  ASSERT_FALSE(id.empty()) << created.body;
  EXPECT_EQ(Field(created.body, "state"), "provisioning");
  EXPECT_EQ(Field(created.body, "slug"), "walker");
  std::string tenant;
  ASSERT_TRUE(Eventually([&] {
    tenant = HttpGet(api, "/v1/tenants/" + id).body;
    return Field(tenant, "state") == "active";
  })) << tenant
      << "\n"
      << log.Text();

  // The first pass after the edge came back said so.
  EXPECT_THAT(log.Text(), HasSubstr("reconcile: recovered after "));

  // Periodic passes keep running, and succeeding, once there is nothing to do.
  double before = Sample(scrape(), "vyr_reconcile_runs_total{result=\"ok\"}");
  ASSERT_TRUE(Eventually([&] {
    return Sample(scrape(), "vyr_reconcile_runs_total{result=\"ok\"}") >= before + 2;
  })) << log.Text();
  std::string last = scrape();
  EXPECT_GT(Sample(last, "vyr_reconcile_duration_seconds_count"), before);
  EXPECT_GT(Sample(last, "vyr_reconcile_last_success_timestamp_seconds"), 0);

  // The rows the walk wrote, as the control database holds them.
  auto pool = db_->Pool();
  ASSERT_TRUE(pool) << pool.error().Message();
  auto cipher = db::SecretCipher::FromSecret(kTenantDBSecret);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  auto q = db::New(**pool, *cipher);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto storage = q.GetStorageByTenant(ctx, id);
  ASSERT_TRUE(storage) << storage.error().Message();
  EXPECT_EQ(storage->SchemaStatus, "ready");
  EXPECT_EQ(storage->DbName, "t_walker");
  auto dep = q.GetDeploymentByTenant(ctx, id);
  ASSERT_TRUE(dep) << dep.error().Message();
  EXPECT_EQ(dep->ActualState, "running");
  EXPECT_EQ(dep->ActualImage, "registry.vyr.test/vyr:1");
  EXPECT_FALSE(dep->LastError);
  auto route = q.GetRouteByHost(ctx, "walker.vyr.test");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->TenantID, id);
  EXPECT_EQ(route->UpstreamTarget, obs.Endpoint);
  auto mail = q.GetTenantMailByTenant(ctx, id);
  ASSERT_TRUE(mail) << mail.error().Message();
  EXPECT_THAT(mail->Address, ::testing::StartsWith("walker@"));
  // The edge serves the new generation, so a pass activated its revision.
  auto wl = q.GetWorkloadByTenant(ctx, id);
  ASSERT_TRUE(wl) << wl.error().Message();
  EXPECT_EQ(wl->ActiveRevisionID, obs.RevisionID);
  auto rev = q.GetWorkloadRevision(ctx, obs.RevisionID);
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(rev->State, "active");
  EXPECT_EQ(rev->Endpoint, obs.Endpoint);
  (*pool)->Close();

  EXPECT_EQ(daemon.Stop(), 0) << log.Text();
  EXPECT_EQ(calls->With("NodeRunner.StartTenant").size(), 1u);
  EXPECT_EQ(calls->With("TenantDBManager.EnsureDatabase walker").size(), 1u);
  ASSERT_FALSE(runtime->prunes.empty());
  EXPECT_EQ(runtime->prunes.back().at(id), obs.Endpoint);
}

TEST_F(WalkTest, ProvisioningGivesTheTenantItsOwnDatabase) {
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:8", "cid-8", "vyr-tenant-own", "127.0.0.1:9958"};
  auto runtime = std::make_shared<OneEndpointRuntime>(calls, obs);
  auto edge = std::make_shared<MendableEdge>(calls);
  edge->mended = true;
  config::File cfg = Configure();
  ASSERT_FALSE(HasFailure());
  // Roles belong to the whole server: a slug of this run alone.
  std::string slug = "owndb" + NewID().substr(30);
  tenantdb::Manager tenant_dbs(tenantdb::Settings{"default",
                                                  cfg.database.tenant_admin_dsn,
                                                  "localhost:5432",
                                                  "",
                                                  kTenantDBSecret,
                                                  tenantdb::kTenantExtensions,
                                                  {}});
  std::string id;
  {
    InProcessDaemon daemon(cfg, {runtime, nullptr, edge});
    ASSERT_TRUE(Eventually([&] {
      return log_.Text().find("steerd listening on ") != std::string::npos;
    })) << log_.Text();
    std::string api = After(log_.Text(), "steerd listening on ");
    auto created = HttpRequest(
        api, "POST", "/v1/tenants",
        R"({"slug":")" + slug + R"(","displayName":"Own","signupAdminEmail":"ops@vyr.test"})");
    ASSERT_EQ(created.status, 201) << created.body;
    id = Field(created.body, "id");
    ASSERT_TRUE(Eventually([&] {
      return Field(HttpGet(api, "/v1/tenants/" + id).body, "state") == "active";
    })) << log_.Text();
    EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  }
  std::string database = "vyr_t_" + slug;
  EXPECT_THAT(log_.Text(), HasSubstr("reconcile: ensured tenant database " + database + " (role " +
                                     database + ") on default"));
  ASSERT_FALSE(runtime->started.empty());
  const auto& spec = runtime->started.front();
  EXPECT_EQ(spec.AppDSN, tenant_dbs.DescribeDatabase(id, slug).AppDSN);
  EXPECT_EQ(spec.AccessSigningKey, tenant_dbs.AccessSigningKey(id));
  auto admin = dbx::Conn::Connect(Context::Background(), cfg.database.tenant_admin_dsn);
  ASSERT_TRUE(admin) << admin.error().Message();
  auto owner = (*admin)->QueryContext(
      Context::Background(), "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1",
      dbx::Args(database));
  ASSERT_TRUE(owner && owner->Size() == 1);
  EXPECT_EQ(owner->At(0).Text(0), database);
  EXPECT_TRUE(tenant_dbs.DropDatabase(Context::Background(), id, slug));
}

}  // namespace
}  // namespace steerd
