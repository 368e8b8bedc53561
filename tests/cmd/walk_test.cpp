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
#include "cmd/edge_walk.h"
#include "cmd/in_process.h"
#include "cmd/steerd/entry.h"
#include "cmd/steerd/serve.h"
#include "core/id.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "db/queries.h"
#include "dbx/conn.h"
#include "httpclient/client.h"
#include "support/artifacts/fake_registry.h"
#include "support/edge/upstream.h"
#include "support/forge/fake_branches.h"
#include "support/pg/test_database.h"
#include "support/reconcile/fakes.h"
#include "support/runtime/user_manager.h"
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
using testing::Sample;
// Configure hands this secret to the daemon, and the tests build their own cipher and tenant
// database manager from it. Both sides must use the same value, or the DSN and signing key
// compared below would differ.
constexpr char kTenantDBSecret[] = "walk-test-tenant-db-secret";

// Every generation it starts listens at one endpoint and is observed there.
class OneEndpointRuntime final : public reconcile::testing::FakeNodeRunner {
 public:
  OneEndpointRuntime(std::shared_ptr<CallLog> log, RuntimeObservation obs)
      : FakeNodeRunner(std::move(log)), obs_(std::move(obs)) {}
  // The slug only labels the recorded call; whichever tenant is asked about, the answer is the one
  // fixed endpoint. A failure from Call is passed on before the endpoint is given.
  Result<std::string> Endpoint(const Context&, const std::string&,
                               const std::string& slug) override {
    if (auto st = Call("NodeRunner.Endpoint", slug); !st) return Fail(st.error());
    return obs_.Endpoint;
  }
  Result<RuntimeObservation> Observation(const Context&, const std::string& tenant_id,
                                         const std::string& slug) override {
    // The call is recorded under the slug, or under the tenant's id when the caller gives an empty
    // slug, so a search of the log by slug alone misses the second kind.
    if (auto st = Call("NodeRunner.Observation", slug.empty() ? tenant_id : slug); !st) {
      return Fail(st.error());
    }
    return obs_;
  }

 private:
  // Shared by all tenants of the runtime: two tenants in one test would get the same revision id
  // and endpoint, so each test here that uses it brings up a single tenant.
  RuntimeObservation obs_;
};

// An edge that fails every sync until it is mended.
class MendableEdge final : public reconcile::testing::FakeEdgeSyncer {
 public:
  using FakeEdgeSyncer::FakeEdgeSyncer;
  // Atomic because the test's thread sets it while the daemon's passes read it in Sync.
  std::atomic<bool> mended{false};
  Status Sync(const Context&) override {
    // Recorded before the check, so the call log also holds the syncs that fail while the edge is
    // down.
    auto st = Call("EdgeSyncer.Sync");
    if (!mended) return Fail("edge down");
    return st;
  }
};

// A JSON text field of a flat answer, or empty.
std::string Field(const std::string& body, const std::string& name) {
  // The marker includes the colon and the opening quote, so it matches only compact JSON with a
  // text value; a number, null or a space after the colon gives the empty string. In
  // {"id":"a1","state":"active"} the marker for state is found at 11 and is 9 long, so the value
  // starts at 20 and ends before the quote at 26: "active".
  std::string marker = "\"" + name + "\":\"";
  size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  size_t from = at + marker.size();
  // The first field of that name wins, at whatever depth it stands, and an escaped quote inside
  // the value ends it early. Without a closing quote the length becomes huge and substr cuts it to
  // the rest of the body.
  return body.substr(from, body.find('"', from) - from);
}

// Each test gets a control database and a directory of its own, and holds its daemon as a local of
// the test body, so the daemon is gone before TearDown removes the directory it was configured
// with. Helpers that return a value cannot use ASSERT: they record failures with EXPECT, and the
// tests check HasFailure before going on.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testpg::TestDatabase::Create(testpg::kEmpty);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // mkdtemp writes the unique name over the X's in this very buffer, so dir_ may be taken from
    // it only after the call.
    std::string tmpl = ::testing::TempDir() + "steerd-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a later test in the same binary would
    // otherwise inherit these settings.
    testing::UnsetWalkEnvironment();
    // TearDown runs even when SetUp stopped early; dir_ is then still empty and there is nothing
    // to remove.
    std::filesystem::remove_all(dir_);
  }

  // The configuration as the daemon resolves it from its file and
  // environment; the extra sections are appended to the file.
  config::File Configure(const std::string& extra = "") {
    std::string path = dir_ + "/steerd.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ResolveConfig reads it. Port 0 lets the system pick free ports, which is why the
    // tests learn the addresses from the log. The extra text follows the [auth] section, so it
    // must open with a section header of its own or its keys would land in [auth].
    std::ofstream(path) << testing::DaemonIni(dir_, "127.0.0.1:0", "127.0.0.1:0",
                                              "[reconcile]\n"
                                              "interval = 1s\n"
                                              "[auth]\n"
                                              "mode = off\n" +
                                                  extra);
    auto server = testpg::ServerDSN();
    EXPECT_TRUE(server);
    auto cfg = testing::ResolveConfig(
        path, testing::WalkEnvironment(db_->DSN(), server.value_or(""), kTenantDBSecret));
    EXPECT_TRUE(cfg) << log_.Text();
    // On failure the caller gets a default configuration along with a recorded failure, so it must
    // check HasFailure before starting a daemon with it.
    return cfg.value_or(config::File{});
  }

  // The daemon serving with the fakes, once its API listens.
  std::unique_ptr<InProcessDaemon> Start(const config::File& cfg,
                                         std::shared_ptr<reconcile::NodeRunner> runtime,
                                         std::shared_ptr<CallLog> calls,
                                         std::shared_ptr<reconcile::EdgeSyncer> edge) {
    // The tenant database fake records into the same call log that the caller gave its runtime and
    // edge, so a test can search the calls of all three in one place.
    auto daemon = std::make_unique<InProcessDaemon>(
        cfg,
        cmd::Collaborators{.workload = cmd::testing::RuntimeInstead(std::move(runtime)),
                           .tenant_db = cmd::testing::Instead(
                               std::make_shared<reconcile::testing::FakeTenantDBManager>(calls)),
                           .edge = cmd::testing::Instead(std::move(edge))});
    // The callers read the API's address out of this log line, so it has to be there before the
    // daemon is handed back. If it never comes, the daemon is still returned and the failure is
    // left for the caller to check.
    EXPECT_TRUE(Eventually([&] {
      return log_.Text().find("steerd listening on ") != std::string::npos;
    })) << log_.Text();
    return daemon;
  }

  // Waits for the daemon's API, creates the tenant through it and waits for
  // the passes to make it active: the API's address and the tenant's id.
  std::pair<std::string, std::string> ActiveTenant(const std::string& slug,
                                                   const std::string& name) {
    EXPECT_TRUE(Eventually([&] {
      return log_.Text().find("steerd listening on ") != std::string::npos;
    })) << log_.Text();
    std::string api = After(log_.Text(), "steerd listening on ");
    // Slug and name are pasted into the JSON without escaping, so they must hold no quotes or
    // backslashes.
    auto created = HttpRequest(api, "POST", "/v1/tenants",
                               R"({"slug":")" + slug + R"(","displayName":")" + name +
                                   R"(","signupAdminEmail":"ops@vyr.test"})");
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id = Field(created.body, "id");
    // The tenant is fetched anew at each try, since its state is moved on by passes running in the
    // daemon and not by this request.
    EXPECT_TRUE(Eventually([&] {
      return Field(HttpGet(api, "/v1/tenants/" + id).body, "state") == "active";
    })) << log_.Text();
    return {api, id};
  }

  CapturedLog log_;
  std::unique_ptr<testpg::TestDatabase> db_;
  std::string dir_;
};

// The edge starts out failing, so the test sees failed passes, then the recovery, then a tenant
// brought up, and last the idle passes that follow. The database rows and the recorded calls are
// checked at the end, when the walk is complete.
TEST_F(WalkTest, NewTenantBecomesActiveThroughTheDaemonsPasses) {
  CapturedLog& log = log_;
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:7", "cid-7", "vyr-tenant-walker", "127.0.0.1:9957"};
  auto runtime = std::make_shared<OneEndpointRuntime>(calls, obs);
  auto edge = std::make_shared<MendableEdge>(calls);
  config::File cfg = Configure();
  ASSERT_FALSE(HasFailure());
  auto daemon = Start(cfg, runtime, calls, edge);
  ASSERT_FALSE(HasFailure());
  std::string api = After(log.Text(), "steerd listening on ");
  std::string metrics = After(log.Text(), "steerd metrics listening on ");
  auto scrape = [&] { return HttpGet(metrics, "/metrics").body; };

  // Periodic passes run from the start; while the edge is down each fails,
  // and the log names the failure once rather than every second.
  ASSERT_TRUE(Eventually([&] {
    // Two failures are needed for the count below to mean anything: after a single failed pass,
    // one log line would prove nothing about repeats.
    return Sample(scrape(), "vyr_reconcile_runs_total{result=\"error\"}") >= 2;
  })) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("reconcile: edge sync: edge down"));
  size_t said = 0;
  // Each search starts one character past the last match; without the step, find would return the
  // same place forever.
  for (size_t at = 0; (at = log.Text().find("edge sync: edge down", at)) != std::string::npos;
       ++at) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log.Text();
  // Mended only once the lines are counted, so the count covers nothing but passes that ran while
  // the edge was down.
  edge->mended = true;
  // A successful pass is awaited before the tenant is created, so its progress does not depend on
  // when the edge came back.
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
  // The answer shows the state at creation; "active" is reached only by the passes that follow.
  EXPECT_EQ(Field(created.body, "state"), "provisioning");
  EXPECT_EQ(Field(created.body, "slug"), "walker");
  std::string tenant;
  // The last body is kept outside the lambda so that a timeout can print what the tenant looked
  // like.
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
  // One more success could be a pass already under way when the counter was read; the second must
  // have started after it. From 5, for example, the wait ends at 7.
  ASSERT_TRUE(Eventually([&] {
    return Sample(scrape(), "vyr_reconcile_runs_total{result=\"ok\"}") >= before + 2;
  })) << log.Text();
  std::string last = scrape();
  EXPECT_GT(Sample(last, "vyr_reconcile_duration_seconds_count"), before);
  EXPECT_GT(Sample(last, "vyr_reconcile_last_success_timestamp_seconds"), 0);

  // The rows the walk wrote, as the control database holds them.
  auto pool = db_->Pool();
  ASSERT_TRUE(pool) << pool.error().Message();
  // The same secret that the daemon was configured with, so this cipher matches the one behind the
  // rows.
  auto cipher = db::SecretCipher::FromSecret(kTenantDBSecret);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  auto q = db::New(**pool, *cipher);
  // One deadline of ten seconds covers all the queries below together, not each of them.
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto storage = q.storage.GetStorageByTenant(ctx, id);
  ASSERT_TRUE(storage) << storage.error().Message();
  EXPECT_EQ(storage->SchemaStatus, "ready");
  // With the fake manager the name is t_ plus the slug; the real manager in the later tests makes
  // it vyr_t_ plus the slug.
  EXPECT_EQ(storage->DbName, "t_walker");
  auto dep = q.deployments.GetDeploymentByTenant(ctx, id);
  ASSERT_TRUE(dep) << dep.error().Message();
  EXPECT_EQ(dep->ActualState, "running");
  EXPECT_EQ(dep->ActualImage, "registry.vyr.test/vyr:1");
  EXPECT_FALSE(dep->LastError);
  auto route = q.routes.GetRouteByHost(ctx, "walker.vyr.test");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->TenantID, id);
  // The route must point at the address the runtime reported, which is what ties the edge to the
  // running generation.
  EXPECT_EQ(route->UpstreamTarget, obs.Endpoint);
  auto mail = q.mail.GetTenantMailByTenant(ctx, id);
  ASSERT_TRUE(mail) << mail.error().Message();
  EXPECT_THAT(mail->Address, ::testing::StartsWith("walker@"));
  // The edge serves the new generation, so a pass activated its revision.
  auto wl = q.workloads.GetWorkloadByTenant(ctx, id);
  ASSERT_TRUE(wl) << wl.error().Message();
  EXPECT_EQ(wl->ActiveRevisionID, obs.RevisionID);
  auto rev = q.workloads.GetWorkloadRevision(ctx, obs.RevisionID);
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(rev->State, "active");
  EXPECT_EQ(rev->Endpoint, obs.Endpoint);
  (*pool)->Close();

  // Stopped before the fakes are examined, so that no pass adds to the calls or prunes while they
  // are read.
  EXPECT_EQ(daemon->Stop(), 0) << log.Text();
  // Many passes have run by now, so a single start and a single database creation show that later
  // passes leave a running tenant alone.
  EXPECT_EQ(calls->With("NodeRunner.StartTenant").size(), 1u);
  EXPECT_EQ(calls->With("TenantDBManager.EnsureDatabase walker").size(), 1u);
  ASSERT_FALSE(runtime->prunes.empty());
  // The last prune carried a map from tenant id to endpoint with this tenant in it; a missing id
  // makes at() throw, which fails the test.
  EXPECT_EQ(runtime->prunes.back().at(id), obs.Endpoint);
}

// No tenant database collaborator is given here, so the daemon creates a real database and role on
// the test server, while the runtime and the edge stay fakes.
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
  // A second manager with the daemon's admin DSN and secret. It works out the same DSN and signing
  // key on its own, which gives the test something to compare with, and it drops the database at
  // the end.
  tenantdb::Manager tenant_dbs(tenantdb::Settings{"default",
                                                  cfg.database.tenant_admin_dsn,
                                                  "localhost:5432",
                                                  "",
                                                  kTenantDBSecret,
                                                  tenantdb::kTenantExtensions,
                                                  {}});
  std::string id;
  {
    // The inner block ends the daemon before the database is inspected and dropped, so no pass is
    // still working on it.
    InProcessDaemon daemon(cfg, {.workload = cmd::testing::RuntimeInstead(runtime),
                                 .edge = cmd::testing::Instead(edge)});
    id = ActiveTenant(slug, "Own").second;
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  }
  std::string database = "vyr_t_" + slug;
  EXPECT_THAT(log_.Text(), HasSubstr("reconcile: ensured tenant database " + database + " (role " +
                                     database + ") on default"));
  ASSERT_FALSE(runtime->started.empty());
  const auto& spec = runtime->started.front();
  // The first start must already carry the DSN and signing key that follow from the tenant's id,
  // its slug and the shared secret.
  EXPECT_EQ(spec.AppDSN, tenant_dbs.DescribeDatabase(id, slug).AppDSN);
  EXPECT_EQ(spec.AccessSigningKey, tenant_dbs.AccessSigningKey(id));
  auto admin = dbx::Conn::Connect(Context::Background(), cfg.database.tenant_admin_dsn);
  ASSERT_TRUE(admin) << admin.error().Message();
  // datdba is the owner's role id, and pg_get_userbyid turns it into a name. The owner must be the
  // tenant's own role, named like the database, and not the admin who created it.
  auto owner = (*admin)->QueryContext(
      Context::Background(), "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1",
      dbx::Args(database));
  ASSERT_TRUE(owner && owner->Size() == 1);
  EXPECT_EQ(owner->At(0).Text(0), database);
  // The tenant's database lives on the server beside the control database, not inside it, so it
  // has to be dropped separately.
  EXPECT_TRUE(tenant_dbs.DropDatabase(Context::Background(), id, slug));
}

// With a preview repository the daemon polls its package channels: a
// published channel becomes a preview tenant that the passes bring up.
TEST_F(WalkTest, PublishedPreviewChannelBecomesARunningPreview) {
  CapturedLog& log = log_;
  // Both fake services are declared before the daemon that polls them, so they are destroyed after
  // it.
  testing::FakeRegistry registry;
  testing::FakeBranches forge("own", "app");
  // With the prefix "preview-" configured below, this tag yields the branch "walk"; the two parts
  // after it appear in the discovery log line but not in the image the tenant runs.
  registry.PublishRelease("own", "previews", "preview-walk-1700000000-abc1234", "archive");
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:8", "cid-8", "vyr-tenant-walk", "127.0.0.1:9958"};
  auto runtime = std::make_shared<OneEndpointRuntime>(calls, obs);
  auto edge = std::make_shared<reconcile::testing::FakeEdgeSyncer>(calls);
  // The fakes' addresses are known only once they are up, so the sections are put together here.
  // Polling every second lets the channel be found within the wait.
  config::File cfg = Configure(
      "[registry]\n"
      "local_dir =\n"
      "preview_tag_prefix = preview-\n"
      "poll_interval = 1s\n"
      "packages_base_url = " +
      registry.base_url() +
      "\n"
      "packages_owner = own\n"
      "preview_repository = reg.vyr.test/own/previews\n"
      "forgejo_api_url = " +
      forge.base_url() +
      "\n"
      "forgejo_repository = own/app\n");
  ASSERT_FALSE(HasFailure());
  auto daemon = Start(cfg, runtime, calls, edge);
  ASSERT_FALSE(HasFailure());
  std::string api = After(log.Text(), "steerd listening on ");
  std::string previews;
  // The answer is a list, so the test searches for the whole state text; with one channel
  // published, a match can only be this preview.
  ASSERT_TRUE(Eventually([&] {
    previews = HttpGet(api, "/v1/previews").body;
    return previews.find("\"state\":\"active\"") != std::string::npos;
  })) << previews
      << "\n"
      << log.Text();
  EXPECT_THAT(previews, HasSubstr("\"branch\":\"walk\""));
  EXPECT_THAT(log.Text(), HasSubstr("packages: discovered preview walk at "
                                    "preview-walk-1700000000-abc1234"));
  EXPECT_EQ(daemon->Stop(), 0) << log.Text();
  // The preview's slug is its branch name. The channel is polled again every second, and still
  // there is only one start.
  auto started = calls->With("NodeRunner.StartTenant walk");
  EXPECT_EQ(started.size(), 1u);
  // The image is the preview repository with the channel's tag: from
  // "preview-walk-1700000000-abc1234" only "preview-walk" remains.
  EXPECT_EQ(runtime->started.back().DesiredImage, "reg.vyr.test/own/previews:preview-walk");
}

// The tenant's database is real and its runtime a fake, so the console's SQL and the final drop
// act on the server, while the stopping of the workload shows only in the call log.
TEST_F(WalkTest, TheConsoleAndDeletionReachTheTenantsRealDatabase) {
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:9", "cid-9", "vyr-tenant-gone", "127.0.0.1:9959"};
  auto runtime = std::make_shared<OneEndpointRuntime>(calls, obs);
  auto edge = std::make_shared<MendableEdge>(calls);
  edge->mended = true;
  const char* port = std::getenv("STEERD_TEST_PG_PORT");
  // Checked before the port goes into the configuration, because building a std::string from a
  // null pointer is undefined.
  ASSERT_TRUE(port && *port) << "STEERD_TEST_PG_PORT is not set";
  // The console logs in as the tenant's role, so the tenant host must name the test server's real
  // address and port.
  config::File cfg =
      Configure("[deployment]\nallow_destructive = true\n[database]\ntenant_app_host = 127.0.0.1:" +
                std::string(port) + "\n");
  ASSERT_FALSE(HasFailure());
  // Keeps only what follows the first thirty characters of a new id, so that runs sharing one
  // server do not collide on database and role names.
  std::string slug = "gone" + NewID().substr(30);
  std::string database = "vyr_t_" + slug;
  InProcessDaemon daemon(cfg, {.workload = cmd::testing::RuntimeInstead(runtime),
                               .edge = cmd::testing::Instead(edge)});
  const auto [api, id] = ActiveTenant(slug, "Gone");
  ASSERT_FALSE(HasFailure());

  // The console runs as the tenant's own role on its own database.
  auto sql = HttpRequest(api, "POST", "/v1/tenants/" + id + "/sql",
                         R"j({"sql":"SELECT current_user, current_database()"})j");
  ASSERT_EQ(sql.status, 200) << sql.body;
  // One row with user and database, both of the same name: for the slug "gone1a2b3c" that is
  // [["vyr_t_gone1a2b3c","vyr_t_gone1a2b3c"]].
  EXPECT_THAT(sql.body, HasSubstr("[[\"" + database + "\",\"" + database + "\"]]"));

  // A wrong confirmation erases nothing.
  auto refused = HttpRequest(api, "DELETE", "/v1/tenants/" + id + "/deployment?confirmSlug=x");
  EXPECT_EQ(refused.status, 400) << refused.body;
  // The status alone would not show that the refusal came before any work; the empty call log
  // does, for the workloads.
  EXPECT_TRUE(calls->With("NodeRunner.Stop " + slug).empty());

  // Without the storage purge of a workload runner the erasure stops there,
  // after the workloads and the database, with the tenant archived.
  auto deleted =
      HttpRequest(api, "DELETE", "/v1/tenants/" + id + "/deployment?confirmSlug=" + slug);
  EXPECT_EQ(deleted.status, 500) << deleted.body;
  EXPECT_EQ(calls->With("NodeRunner.Stop " + slug).size(), 1u);
  // Though the deletion answered with an error, the tenant's row can still be read and records how
  // far it got.
  EXPECT_EQ(Field(HttpGet(api, "/v1/tenants/" + id).body, "state"), "archived");
  // Asked of the server's own catalogue over a separate admin connection, so the check does not
  // rest on the daemon's account of the drop. count(*) gives one row even when nothing matches.
  auto admin = dbx::Conn::Connect(Context::Background(), cfg.database.tenant_admin_dsn);
  ASSERT_TRUE(admin) << admin.error().Message();
  auto left = (*admin)->QueryContext(Context::Background(),
                                     "SELECT count(*) FROM pg_database WHERE datname = $1",
                                     dbx::Args(database));
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(left->At(0).Text(0), "0");
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

// Only the runtime, the tenant databases and the edge's admin side are replaced. No edge
// collaborator is given, so the daemon starts and loads a real Caddy, and a request can travel
// from a visitor to the workload.
TEST_F(WalkTest, NewTenantIsServedThroughTheEdgeTheDaemonRuns) {
  // Declared first so that it outlives the edge and the daemon below; the edge's directory lies
  // inside the manager's.
  auto manager = testing::UserManager::Start();
  ASSERT_TRUE(manager) << manager.error().Message();
  const testing::WalkEdge caddy((*manager)->dir() + "/edge");
  // A real listener, unlike the made-up addresses in the other tests: its address is what the
  // runtime reports as the endpoint, so the edge has somewhere to send requests.
  edge::testing::LiveUpstream workload;
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:9", "cid-9", "vyr-tenant-edgy", workload.Address()};
  auto runtime = std::make_shared<OneEndpointRuntime>(calls, obs);
  config::File cfg = Configure(caddy.Ini());
  ASSERT_FALSE(HasFailure());
  cmd::Collaborators given;
  given.workload = cmd::testing::RuntimeInstead(runtime);
  given.tenant_db =
      cmd::testing::Instead(std::make_shared<reconcile::testing::FakeTenantDBManager>(calls));
  given.edge_admin = cmd::testing::Instead(caddy.Admin());
  InProcessDaemon daemon(cfg, given);
  ASSERT_TRUE(Eventually([&] {
    return log_.Text().find("steerd listening on ") != std::string::npos;
  })) << log_.Text();
  std::string api = After(log_.Text(), "steerd listening on ");
  std::string metrics = After(log_.Text(), "steerd metrics listening on ");

  auto created =
      HttpRequest(api, "POST", "/v1/tenants",
                  R"({"slug":"edgy","displayName":"Edgy","signupAdminEmail":"ops@vyr.test"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Field(created.body, "id");
  ASSERT_TRUE(Eventually([&] {
    return Field(HttpGet(api, "/v1/tenants/" + id).body, "state") == "active";
  })) << log_.Text()
      << "\n"
      << (*manager)->Log();
  // The pass's edge sync, after the tenant's own steps, publishes the route.
  ASSERT_TRUE(testing::EdgeLoaded(log_, 1)) << log_.Text() << "\n" << (*manager)->Log();
  EXPECT_THAT(log_.Text(), HasSubstr("reconcile: started edge caddy vyr-edge-caddy-r-"));

  // A visitor reaches the workload under the tenant's host name, trusting
  // the edge's own authority.
  auto page = caddy.Visit("https://edgy.vyr.test/hello");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  // The upstream's answer names the path, so this shows both that the workload itself replied and
  // that the edge passed the path on unchanged.
  EXPECT_EQ(page->body, "workload /hello");

  // The route probes report the host as served.
  ASSERT_TRUE(Eventually([&] {
    // The probes run on their own schedule, so the gauge may lag behind the visit above and has to
    // be awaited.
    return Sample(HttpGet(metrics, "/metrics").body,
                  "vyr_route_probe_up{host=\"edgy.vyr.test\"}") == 1;
  })) << HttpGet(metrics, "/metrics").body;
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

namespace install {

// The tenant's tunnel public key as the control database holds it.
std::string StoredTunnelKey(dbx::Pool& pool, const std::string& id) {
  auto tenant = db::New(pool).tenants.GetTenant(Context::Background(), id);
  EXPECT_TRUE(tenant) << tenant.error().Message();
  // A tenant without a key and a failed read both give the empty string; the failed read is also
  // recorded as a test failure.
  return tenant && tenant->WgPublicKey ? *tenant->WgPublicKey : "";
}

// The public half of the install text's tunnel private key.
std::string PublicHalf(const std::string& ini) {
  // The key stands between backquotes, so the text is cut at the closing one. X25519Base derives
  // the public key from the private one, and the result is encoded as Base64 again because the
  // database holds the key in that form.
  std::string encoded = After(ini, "private_key = `");
  encoded = encoded.substr(0, encoded.find('`'));
  auto priv = crypto::Base64Decode(encoded);
  EXPECT_TRUE(priv) << ini;
  auto pub = crypto::X25519Base(priv.value_or(""));
  return pub ? crypto::Base64Encode(*pub) : "";
}

}  // namespace install

// Reading the install text changes state: each request makes a new key pair, puts the private half
// in the text and stores the public half with the tenant. Three tenants cover the text being
// issued, a tenant of the wrong kind, and one without a tunnel address.
TEST_F(WalkTest, ASelfHostedTenantsInstallTextCarriesAFreshTunnelKeyEachTime) {
  config::File cfg = Configure();
  ASSERT_FALSE(HasFailure());
  InProcessDaemon daemon(cfg, testing::NoGatewayDatabase());
  ASSERT_TRUE(Eventually([&] {
    return log_.Text().find("steerd listening on ") != std::string::npos;
  })) << log_.Text();
  const std::string api = After(log_.Text(), "steerd listening on ");
  auto pool = db_->Pool();
  ASSERT_TRUE(pool) << pool.error().Message();
  auto create = [&](const std::string& slug, const std::string& kind) {
    auto created = HttpRequest(api, "POST", "/v1/tenants",
                               R"({"slug":")" + slug + R"(","displayName":"Home","hostingKind":")" +
                                   kind + R"(","signupAdminEmail":"ops@vyr.test"})");
    EXPECT_EQ(created.status, 201) << created.body;
    return Field(created.body, "id");
  };
  const std::string home = create("home", "self_host");
  const std::string hosted = create("hosted", "hosted");
  const std::string untunnelled = create("untunnelled", "self_host");
  auto q = db::New(**pool);
  db::CreateNodeParams edge{.ID = NewID(),
                            .Name = "edge-1",
                            .Address = "192.0.2.7",
                            .SshUser = "root",
                            .SshPort = 22,
                            .Roles = "edge",
                            .Status = "active",
                            .CreatedAt = NowMillis()};
  ASSERT_TRUE(q.nodes.CreateNode(Context::Background(), edge));
  // The key is set on an existing node row, so the node has to be created first.
  ASSERT_TRUE(q.nodes.SetNodeTenantWireguard(Context::Background(),
                                             {edge.ID, "ZWRnZS1rZXk=", NowMillis()}));
  // Written straight to the table, to bring a self-hosted tenant into the state without a tunnel
  // address that the conflict below needs.
  auto cleared = (*pool)->ExecContext(Context::Background(),
                                      "UPDATE tenant SET tunnel_ip = NULL WHERE id = $1",
                                      dbx::Args(untunnelled));
  ASSERT_TRUE(cleared) << cleared.error().Message();

  auto first = HttpGet(api, "/v1/tenants/" + home + "/install");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_THAT(first.body, HasSubstr("edge_endpoint = `192.0.2.7:51821`"));
  EXPECT_THAT(first.body, HasSubstr("control_url = `https://control.vyr.test`"));
  // Compared before the second request, which replaces the stored key.
  EXPECT_EQ(install::StoredTunnelKey(**pool, home), install::PublicHalf(first.body));
  auto second = HttpGet(api, "/v1/tenants/" + home + "/install");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(install::PublicHalf(second.body), install::PublicHalf(first.body));
  // Only the latest text matches the stored key, so a tenant still using the first one no longer
  // does.
  EXPECT_EQ(install::StoredTunnelKey(**pool, home), install::PublicHalf(second.body));

  auto refused = HttpGet(api, "/v1/tenants/" + hosted + "/install");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("is not self-hosted"));
  auto conflict = HttpGet(api, "/v1/tenants/" + untunnelled + "/install");
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_THAT(conflict.body, HasSubstr("holds no tunnel address"));
  // The refusal must come before a key is stored, or a tenant that got no text would be left with
  // a key nobody holds.
  EXPECT_EQ(install::StoredTunnelKey(**pool, untunnelled), "");
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

}  // namespace
}  // namespace steerd
