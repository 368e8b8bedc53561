// Suspended and archived tenants on the real workload runner under a private
// systemd user manager, served through the edge the daemon runs there: the
// pass after a suspend, an archive or a deletion left half-way stops the
// tenant's unit, and its host answers as a host the edge does not know, with
// the deployment recorded stopped. A reactivated tenant is served again with
// the data it had, and a restarted daemon does not put a suspended tenant's
// route back on the edge. A stop cut short (the pass's lock gone with its
// session while the unit stops) leaves the tenant recorded stopped, and one
// made active again, then or while its stop runs, runs again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "cmd/edge_walk.h"
#include "cmd/in_process.h"
#include "cmd/runtime_walk.h"
#include "core/id.h"
#include "dbx/conn.h"
#include "edge/plan.h"
#include "runtime/systemd/command.h"
#include "runtime/systemd/units.h"
#include "support/edge/refusing_admin.h"
#include "support/tenant/work_lock.h"

namespace steerd::testing {
namespace {

using ::testing::HasSubstr;

// The tenant database manager of the daemon, whose drops fail while asked
// to: a deletion then stops half-way, its tenant archived.
class FailingDrops final : public reconcile::TenantDBManager {
 public:
  explicit FailingDrops(std::shared_ptr<reconcile::TenantDBManager> real)
      : real_(std::move(real)) {}
  std::atomic<bool> failing{false};

  std::string AccessSigningKey(const std::string& id) override {
    return real_->AccessSigningKey(id);
  }
  Result<reconcile::ImportRecord> CaptureImportRecord(const Context& ctx, const std::string& id,
                                                      const std::string& slug) override {
    return real_->CaptureImportRecord(ctx, id, slug);
  }
  reconcile::TenantDB DescribeDatabase(const std::string& id, const std::string& slug) override {
    return real_->DescribeDatabase(id, slug);
  }
  Status DropDatabase(const Context& ctx, const std::string& id, const std::string& slug) override {
    if (failing) return Fail("the tenant server refused the drop");
    return real_->DropDatabase(ctx, id, slug);
  }
  Result<reconcile::TenantDB> EnsureDatabase(const Context& ctx, const std::string& id,
                                             const std::string& slug) override {
    return real_->EnsureDatabase(ctx, id, slug);
  }
  Result<reconcile::TenantDB> ResetDatabase(const Context& ctx, const std::string& id,
                                            const std::string& slug) override {
    return real_->ResetDatabase(ctx, id, slug);
  }
  Status RestoreImportRecord(const Context& ctx, const std::string& id, const std::string& slug,
                             const reconcile::ImportRecord& record) override {
    return real_->RestoreImportRecord(ctx, id, slug, record);
  }

 private:
  std::shared_ptr<reconcile::TenantDBManager> real_;
};

class StandbyWalkTest : public RuntimeWalkTest {
 protected:
  void SetUp() override {
    RuntimeWalkTest::SetUp();
    if (HasFatalFailure()) return;
    caddy_ = std::make_unique<WalkEdge>(manager_->dir() + "/edge");
    cfg_ = Configure(caddy_->Ini(), "allow_destructive = true\n");
    given_.edge_admin = cmd::testing::Instead(caddy_->Admin());
    given_.mcp_database = cmd::testing::Instead(std::make_shared<FakeMCPDatabase>());
    given_.tenant_db = [this](std::shared_ptr<reconcile::TenantDBManager> real) {
      drops_ = std::make_shared<FailingDrops>(std::move(real));
      return drops_;
    };
  }

  void TearDown() override {
    tenantdb::Manager databases = TenantDatabases(cfg_);
    for (const auto& [id, slug] : made_)
      (void)databases.DropDatabase(Context::Background(), id, slug);
    RuntimeWalkTest::TearDown();
  }

  // The API of the daemon that started last.
  std::string Api() {
    const std::string log = log_.Text();
    const size_t at = log.rfind(kListening);
    return at == std::string::npos ? "" : After(log.substr(at), kListening);
  }

  // A tenant made active through the API; its id.
  std::string Active(const std::string& stem) {
    const std::string slug = stem + NewID().substr(30);
    std::string id = ActiveTenant(slug);
    made_.emplace_back(id, slug);
    return id;
  }
  const std::string& SlugOf(const std::string& id) {
    for (const auto& [made, slug] : made_) {
      if (made == id) return slug;
    }
    static const std::string none;
    return none;
  }
  std::string Host(const std::string& id) { return SlugOf(id) + ".vyr.test"; }

  int Post(const std::string& path) { return HttpRequest(Api(), "POST", path).status; }
  std::string DeploymentState(const std::string& id) {
    auto j = nlohmann::json::parse(HttpGet(Api(), "/v1/tenants/" + id + "/deployment").body,
                                   nullptr, false);
    return j.is_object() && j["actualState"].is_string() ? j["actualState"].get<std::string>() : "";
  }

  // What a visitor of the host's root page through the edge gets: the
  // status, and "unrouted" when it is the edge's own answer for a host it
  // has no site for.
  std::string Answer(const std::string& host) {
    auto page = caddy_->Visit("https://" + host + "/");
    if (!page) return page.error().Message();
    return std::to_string(page->status) +
           (page->headers.Get(edge::kUnroutedHeader) == edge::kUnroutedValue ? " unrouted" : "");
  }
  std::string UnknownHostAnswer() { return Answer("nobody" + NewID().substr(30) + ".vyr.test"); }

  // The units of the tenant that run.
  int RunningUnits(const std::string& id) {
    runtime::systemd::ExecCommander exec;
    auto units =
        runtime::systemd::SystemdUnits(Context::Background(), &exec, "user",
                                       UnitPrefix() + "-tenant-*@" + SlugOf(id) + ".service");
    EXPECT_TRUE(units) << units.error().Message();
    int running = 0;
    for (const auto& u : units.value_or(std::vector<runtime::systemd::UnitState>{})) {
      running += u.Running();
    }
    return running;
  }

  // The daemon's configuration with the rollout on or off, the passes every
  // `interval`, and every unit taking the time given to stop.
  config::File Configured(bool rollout, const std::string& interval = "1s",
                          const std::string& stop_delay_ms = "0") {
    return Configure(caddy_->Ini() + "[reconcile]\ninterval = " + interval +
                         "\nrollout_active_tenants = " + (rollout ? "true" : "false") + "\n",
                     "allow_destructive = true\n",
                     {{"VYR_WORKLOAD_STANDIN_STOP_DELAY_MS", stop_delay_ms}});
  }

  // Asks for a pass, runs `meanwhile`, and waits for that pass to end; the
  // pass as the API last told of it.
  std::string RunPass(const std::function<void()>& meanwhile) {
    auto ack = HttpRequest(Api(), "POST", "/v1/reconcile");
    EXPECT_EQ(ack.status, 202) << ack.body;
    auto pass = nlohmann::json::parse(ack.body, nullptr, false);
    if (!pass.is_object() || !pass["passId"].is_number_integer()) {
      ADD_FAILURE() << ack.body;
      return ack.body;
    }
    const std::string path = "/v1/reconcile/" + std::to_string(pass["passId"].get<int64_t>());
    meanwhile();
    std::string answer;
    EXPECT_TRUE(Eventually(
        [&] {
          answer = HttpGet(Api(), path).body;
          auto j = nlohmann::json::parse(answer, nullptr, false);
          return j.is_object() && (j["state"] == "done" || j["state"] == "failed");
        },
        std::chrono::seconds(90)))
        << answer << log_.Text();
    return answer;
  }

  // Whether a unit of the tenant is stopping.
  bool Deactivating(const std::string& id) {
    runtime::systemd::ExecCommander exec;
    auto units =
        runtime::systemd::SystemdUnits(Context::Background(), &exec, "user",
                                       UnitPrefix() + "-tenant-*@" + SlugOf(id) + ".service");
    for (const auto& u : units.value_or(std::vector<runtime::systemd::UnitState>{})) {
      if (u.active_state == "deactivating") return true;
    }
    return false;
  }

  // A file in the tenant's storage and a row in its database, for the test
  // to find again once it runs again.
  std::string KeepData(const std::string& id) {
    const std::string blobs = BlobDir(Served(id));
    EXPECT_FALSE(blobs.empty());
    std::ofstream(blobs + "/kept") << "kept";
    auto db = TenantDatabase(id);
    EXPECT_TRUE(db);
    if (!db) return blobs;
    EXPECT_TRUE(db->ExecContext(Context::Background(), "CREATE TABLE kept (v text)"));
    EXPECT_TRUE(db->ExecContext(Context::Background(), "INSERT INTO kept VALUES ('kept')"));
    return blobs;
  }

  // Served through the edge again from the same storage and database, its
  // deployment recorded running.
  void ServedWithItsData(const std::string& id, const std::string& blobs) {
    EXPECT_EQ(BlobDir(Served(id)), blobs);
    EXPECT_TRUE(std::filesystem::exists(blobs + "/kept"));
    auto db = TenantDatabase(id);
    ASSERT_TRUE(db);
    auto row = db->QueryRowContext(Context::Background(), "SELECT v FROM kept");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Text(0), "kept");
    EXPECT_EQ(DeploymentState(id), "running");
    EXPECT_EQ(RunningUnits(id), 1);
  }

  // Waits for the passes to have stopped the tenant: its deployment recorded
  // stopped (before its units stop), no unit of it running, its host unknown
  // to the edge.
  void Stopped(const std::string& id) {
    EXPECT_TRUE(
        Eventually([&] { return DeploymentState(id) == "stopped"; }, std::chrono::seconds(60)))
        << DeploymentState(id) << log_.Text() << manager_->Log();
    EXPECT_TRUE(Eventually([&] { return RunningUnits(id) == 0; }, std::chrono::seconds(60)))
        << manager_->Log();
    const std::string unknown = UnknownHostAnswer();
    EXPECT_EQ(unknown, "404 unrouted");
    EXPECT_TRUE(Eventually([&] { return Answer(Host(id)) == unknown; })) << Answer(Host(id));
  }

  // What the tenant's own daemon, reached under its host, says of itself.
  nlohmann::json Served(const std::string& id) {
    nlohmann::json dump;
    EXPECT_TRUE(Eventually(
        [&] {
          auto page = caddy_->Visit("https://" + Host(id) + "/standin/dump");
          if (!page || page->status != 200) return false;
          dump = nlohmann::json::parse(page->body, nullptr, false);
          return dump.is_object();
        },
        std::chrono::seconds(60)))
        << log_.Text() << manager_->Log();
    return dump;
  }

  // Where the tenant's daemon keeps its blobs.
  static std::string BlobDir(const nlohmann::json& dump) {
    std::string dir = After(dump.value("ini", ""), "blob_dir = `");
    return dir.substr(0, dir.find('`'));
  }

  // A connection to the tenant's own database as its role.
  std::unique_ptr<dbx::Conn> TenantDatabase(const std::string& id) {
    auto conn = dbx::Conn::Connect(
        Context::Background(), TenantDatabases(cfg_).DescribeDatabase(id, SlugOf(id)).DirectDSN);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // How many times the daemons logged the line so far.
  size_t Logged(std::string_view line) {
    const std::string log = log_.Text();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  }

  static constexpr char kListening[] = "steerd listening on ";
  static constexpr char kEdgeLoaded[] = "reconcile: loaded caddy (";

  std::unique_ptr<WalkEdge> caddy_;
  config::File cfg_;
  cmd::Collaborators given_;
  std::shared_ptr<FailingDrops> drops_;
  std::vector<std::pair<std::string, std::string>> made_;  // id and slug
};

TEST_F(StandbyWalkTest,
       ASuspendedTenantIsStoppedOffTheEdgeAndServedAgainWithItsDataOnReactivation) {
  const Context ctx = Context::Background();
  std::string id;
  {
    InProcessDaemon daemon(cfg_, given_);
    id = Active("susp");
    ASSERT_FALSE(HasFailure());
    // Its data: a file in its storage and a row in its database.
    const std::string blobs = BlobDir(Served(id));
    ASSERT_FALSE(blobs.empty());
    std::ofstream(blobs + "/kept") << "kept";
    {
      auto db = TenantDatabase(id);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE kept (v text)"));
      ASSERT_TRUE(db->ExecContext(ctx, "INSERT INTO kept VALUES ('kept')"));
    }

    // Visitors while it stops: the edge leaves the host out before the unit
    // stops, so none is told the host fails.
    std::atomic<bool> stopped{false};
    std::vector<std::string> answers;
    std::thread visitor([&] {
      while (!stopped) {
        answers.push_back(Answer(Host(id)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    ASSERT_EQ(Post("/v1/tenants/" + id + "/suspend"), 200);
    Stopped(id);
    stopped = true;
    visitor.join();
    EXPECT_THAT(answers, ::testing::Each(::testing::Not(::testing::StartsWith("502"))));
    EXPECT_THAT(answers, ::testing::Contains("404 unrouted"));

    ASSERT_EQ(Post("/v1/tenants/" + id + "/reactivate"), 200);
    const nlohmann::json served = Served(id);
    EXPECT_EQ(BlobDir(served), blobs);
    EXPECT_TRUE(std::filesystem::exists(blobs + "/kept"));
    auto db = TenantDatabase(id);
    ASSERT_TRUE(db);
    auto row = db->QueryRowContext(ctx, "SELECT v FROM kept");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Text(0), "kept");
    db.reset();
    EXPECT_TRUE(Eventually([&] { return DeploymentState(id) == "running"; }));
    EXPECT_EQ(RunningUnits(id), 1);

    // Suspended again, then the daemon restarts.
    ASSERT_EQ(Post("/v1/tenants/" + id + "/suspend"), 200);
    Stopped(id);
    EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  }
  const size_t loads = Logged(kEdgeLoaded);
  InProcessDaemon daemon(cfg_, given_);
  ASSERT_TRUE(Eventually([&] { return Logged(kListening) == 2 && Logged(kEdgeLoaded) > loads; }))
      << log_.Text();
  // Its first passes leave the tenant stopped and its route off the edge.
  const std::string unknown = UnknownHostAnswer();
  for (int pass = 0; pass < 3; pass++) {
    EXPECT_EQ(Answer(Host(id)), unknown);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(DeploymentState(id), "stopped");
  EXPECT_EQ(RunningUnits(id), 0);
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

TEST_F(StandbyWalkTest, AnArchivedTenantAndOneWhoseDeletionStoppedHalfWayAreStoppedOffTheEdge) {
  InProcessDaemon daemon(cfg_, given_);
  const std::string archived = Active("arch");
  const std::string half = Active("half");
  ASSERT_FALSE(HasFailure());
  Served(archived);
  Served(half);

  ASSERT_EQ(Post("/v1/tenants/" + archived + "/archive"), 200);
  Stopped(archived);

  drops_->failing = true;
  const std::string deletion = "/v1/tenants/" + half + "/deployment?confirmSlug=" + SlugOf(half);
  auto failed = HttpRequest(Api(), "DELETE", deletion);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(nlohmann::json::parse(HttpGet(Api(), "/v1/tenants/" + half).body)["state"], "archived");
  Stopped(half);

  // Asked again, the deletion finishes.
  drops_->failing = false;
  EXPECT_EQ(HttpRequest(Api(), "DELETE", deletion).status, 200);
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

// The pass stopping a suspended tenant loses its work lock while the unit
// stops (its session ended, as a server restart or an operator would end
// it). The stop was recorded before the unit began to stop: made active
// again at once, before any later pass comes to it, the tenant is started
// again within a few passes, with the data it had; left suspended, it stays
// stopped and off the edge. With the rollout on and off.
class StandbyCutTest : public StandbyWalkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StandbyCutTest, AStopWhoseLockWentLeavesTheTenantToRunAgainOnlyOnceReactivated) {
  auto control = db_->Pool();
  ASSERT_TRUE(control) << control.error().Message();
  cfg_ = Configured(GetParam(), "1s", "8000");
  InProcessDaemon daemon(cfg_, given_);
  for (bool reactivated : {true, false}) {
    SCOPED_TRACE(reactivated ? "reactivated" : "left suspended");
    const std::string id = Active(reactivated ? "back" : "left");
    ASSERT_FALSE(HasFailure());
    const std::string blobs = KeepData(id);

    ASSERT_EQ(Post("/v1/tenants/" + id + "/suspend"), 200);
    ASSERT_TRUE(Eventually([&] { return Deactivating(id); }, std::chrono::seconds(60)))
        << log_.Text() << manager_->Log();
    ASSERT_EQ(testwork::EndHolder(**control, Context::Background(), id), 1) << log_.Text();
    if (!reactivated) {
      Stopped(id);
      for (int pass = 0; pass < 3; pass++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(DeploymentState(id), "stopped");
        EXPECT_EQ(RunningUnits(id), 0);
        EXPECT_EQ(Answer(Host(id)), UnknownHostAnswer());
      }
      continue;
    }
    // Within the unit's stop: no later pass has come to the tenant.
    ASSERT_TRUE(Deactivating(id));
    ASSERT_EQ(Post("/v1/tenants/" + id + "/reactivate"), 200);
    ServedWithItsData(id, blobs);
  }
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

// Made active again while the pass stops it: that pass starts it again, so
// it is served once that pass ends, not one interval later (an hour here,
// so that no later pass comes). With the rollout on and off.
TEST_P(StandbyCutTest, AReactivationWhileItsStopRunsIsServedOnceThatPassEnds) {
  cfg_ = Configured(GetParam(), "1h", "4000");
  InProcessDaemon daemon(cfg_, given_);
  const std::string id = Active("race");
  ASSERT_FALSE(HasFailure());
  const std::string blobs = KeepData(id);

  // No pass runs when the tenant is suspended: the one asked for next is
  // the one that stops it.
  auto idle = RunPass([] {});
  ASSERT_FALSE(HasFailure()) << idle;
  ASSERT_EQ(Post("/v1/tenants/" + id + "/suspend"), 200);
  const std::string answer = RunPass([&] {
    ASSERT_TRUE(Eventually([&] { return Deactivating(id); }, std::chrono::seconds(60)))
        << log_.Text() << manager_->Log();
    ASSERT_EQ(Post("/v1/tenants/" + id + "/reactivate"), 200);
  });
  ASSERT_FALSE(HasFailure()) << answer;
  // The pass's own outcome is beside the point: without the MCP gateway's
  // release every pass here fails its gateway step.
  EXPECT_EQ(DeploymentState(id), "running") << answer << log_.Text();
  ServedWithItsData(id, blobs);
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(Rollout, StandbyCutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

// Suspended while the edge cannot load (its loads refused, or its admin
// socket gone), which goes on serving its last document, the tenant's route
// among it. The pass that records the stop stops the tenant's unit all the
// same: from its end no unit of the tenant runs, the stale route reaches
// nothing (the edge's 502) and never the tenant's content, and the API says
// stopped, pass after pass. Once loads work, its host is one the edge does
// not know; reactivated, it is served again with its data within three
// passes. Passes come only when asked (the interval is an hour), so each
// is told apart. With the rollout on and off.
class StandbyEdgeDownTest : public StandbyWalkTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The status the tenant's own page through the edge answers with.
  std::string Content(const std::string& id) {
    auto page = caddy_->Visit("https://" + Host(id) + "/standin/dump");
    return page ? std::to_string(page->status) : page.error().Message();
  }
};

TEST_P(StandbyEdgeDownTest, ATenantSuspendedWhileTheEdgeCannotLoadStopsInThatPass) {
  cfg_ = Configured(GetParam(), "1h");
  InProcessDaemon daemon(cfg_, given_);
  for (bool refusing : {true, false}) {
    SCOPED_TRACE(refusing ? "loads refused" : "admin socket gone");
    const std::string id = Active(refusing ? "refused" : "gone");
    ASSERT_FALSE(id.empty());
    const std::string blobs = KeepData(id);
    ASSERT_EQ(Content(id), "200");
    {
      edge::testing::AdminOutage outage(caddy_->dir + "/admin.sock", refusing);
      ASSERT_EQ(Post("/v1/tenants/" + id + "/suspend"), 200);
      // Visitors and the API, from the end of the pass that stops it for as
      // long as the edge cannot load.
      std::atomic<bool> stopped{false};
      std::atomic<bool> watching{false};
      std::vector<std::string> contents;
      std::vector<std::string> states;
      std::thread watcher([&] {
        while (!watching) {
          if (stopped) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (!stopped) {
          contents.push_back(Content(id));
          states.push_back(DeploymentState(id));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      for (int pass = 1; pass <= 3; pass++) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass << " after the suspension");
        const std::string answer = RunPass([] {});
        EXPECT_THAT(answer, HasSubstr("edge")) << "the pass reports the edge it could not sync";
        watching = true;
        EXPECT_EQ(RunningUnits(id), 0) << log_.Text() << manager_->Log();
        EXPECT_EQ(DeploymentState(id), "stopped");
        EXPECT_EQ(Answer(Host(id)), "502") << "the edge's stale route, to nothing";
      }
      stopped = true;
      watcher.join();
      EXPECT_THAT(contents, ::testing::Not(::testing::IsEmpty()));
      EXPECT_THAT(contents, ::testing::Each(::testing::Ne("200")));
      EXPECT_THAT(states, ::testing::Each(::testing::Eq("stopped")));
      if (refusing) {
        EXPECT_GE(outage.Refused(), 3);
      }
    }

    RunPass([] {});
    const std::string unknown = UnknownHostAnswer();
    EXPECT_EQ(unknown, "404 unrouted");
    EXPECT_EQ(Answer(Host(id)), unknown);
    EXPECT_EQ(RunningUnits(id), 0);

    ASSERT_EQ(Post("/v1/tenants/" + id + "/reactivate"), 200);
    int passes = 0;
    while (passes < 3 && Content(id) != "200") {
      RunPass([] {});
      passes++;
    }
    EXPECT_EQ(Content(id), "200") << "within three passes" << log_.Text();
    ServedWithItsData(id, blobs);
  }
  EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(Rollout, StandbyEdgeDownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace steerd::testing
