// Whole drills over the loopback fleet: a tenant served by a stand-in
// daemon is backed up into a real restic repository, and the drill restores
// that backup on a scratch node (real sshd, restic, curl and a PostgreSQL
// cluster of its own), boots it, loads the archive through the daemon's
// restore endpoint and walks it against the live tenant.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "backup/drill/runner.h"
#include "backup/drill/scratch.h"
#include "backup/drill/walker.h"
#include "backup/instances/restorer.h"
#include "backup/service.h"
#include "runtime/systemd/command.h"
#include "ssh/service.h"
#include "ssh/signer.h"
#include "support/backup/fake_tenant.h"
#include "support/backup/live_tenant.h"
#include "support/backup/lock_holder.h"
#include "support/backup/standin_daemon.h"
#include "support/backup/tenant_rows.h"
#include "support/fleet/scratch_node.h"
#include "support/pg/database_test.h"
#include "support/runtime/temp_dir.h"

namespace steerd::backup::drill {
namespace {

namespace fs = std::filesystem;
using steerd::testing::StandinDaemon;
using steerd::testing::TempDir;
using steerd::testing::WriteFixture;
using steerd::testing::WriteSmallTenant;
using ::testing::HasSubstr;

constexpr char kImage[] = "forge.test/ops/vyrd:stable";
constexpr char kDigest[] = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// A tunnel address of its own on the loopback network, so the fixed drill
// port never meets another test's.
std::string TunnelAddress() {
  std::random_device rd;
  std::uniform_int_distribution<int> octet(2, 250);
  return fmt::format("127.{}.{}.{}", octet(rd), octet(rd), octet(rd));
}

class ScratchWalkTest : public testpg::DatabaseTest<> {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto fleet = steerd::testing::SshFleet::Start(1);
    if (!fleet) {
      setup_error_ = fleet.error().Message();
      return;
    }
    fleet_ = std::move(*fleet);
    auto node = steerd::testing::ScratchNode::Prepare(*fleet_, 0);
    if (!node) {
      setup_error_ = node.error().Message();
      return;
    }
    node_ = std::move(*node);
    auto live_db = testpg::TestDatabase::Create(testpg::kEmpty);
    if (!live_db) {
      setup_error_ = live_db.error().Message();
      return;
    }
    live_db_ = std::move(*live_db);
  }
  static void TearDownTestSuite() {
    node_.reset();
    fleet_.reset();
    live_db_.reset();
    DatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(fleet_ && node_ && live_db_) << setup_error_;
    for (const char* sql : {"DELETE FROM restore_drill", "DELETE FROM backup", "DELETE FROM node"})
      ASSERT_TRUE(pool_->ExecContext(ctx_, sql));
    // One employee to walk as, and nothing audited since any dump.
    auto live = live_db_->Pool();
    ASSERT_TRUE(live) << live.error().Message();
    std::vector<std::string> statements = {
        "DROP TABLE IF EXISTS employee, employment_period, audit_log",
        "INSERT INTO employee VALUES ('00000000-0000-0000-0000-0000000000e1', "
        "'{admin,people:read}', now() - interval '9 days', NULL)",
        "INSERT INTO employment_period VALUES ('00000000-0000-0000-0000-0000000000e1', "
        "current_date - 30, NULL)"};
    std::string_view schema = backuptest::kLiveTenantSchema;
    for (size_t at = 0, end; (end = schema.find(';', at)) != std::string_view::npos; at = end + 1)
      statements.insert(statements.end() - 2, std::string(schema.substr(at, end - at)));
    for (const auto& sql : statements) {
      auto r = (*live)->ExecContext(ctx_, sql);
      ASSERT_TRUE(r) << r.error().Message();
    }

    // The release the backups pin: the stand-in daemon as the tenant
    // daemon's program, in the store under its digest.
    fs::create_directories(store_.path() + "/" + kDigest + "/bin");
    fs::copy_file(steerd::testing::kStandinBinary, store_.path() + "/" + kDigest + "/bin/vyrd");

    backup::Settings bs;
    bs.repository = repo_.path() + "/repo";
    bs.password = "walk-repository-password";
    bs.env = {"RESTIC_CACHE_DIR=" + repo_.path() + "/cache"};
    bs.storage_root = repo_.path() + "/tenants";
    bs.secrets_dir = repo_.path() + "/secrets";
    q_ = std::make_unique<db::Queries>(*pool_);
    backups_ =
        std::make_unique<backup::Service>(*q_, std::make_shared<runtime::systemd::ExecCommander>(),
                                          std::make_shared<backuptest::FixedKey>(), bs);
    ASSERT_TRUE(backups_->restic().EnsureRepository(ctx_));

    wg_ip_ = TunnelAddress();
    const auto& target = fleet_->Target(0);
    auto n = q_->nodes.CreateNode(ctx_, {.ID = NewID(),
                                         .Name = "scratch-1",
                                         .Address = target.Address,
                                         .SshUser = target.User,
                                         .SshPort = target.Port,
                                         .Roles = "scratch",
                                         .WgIp = wg_ip_,
                                         .Status = "active",
                                         .CreatedAt = 1});
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(q_->nodes.PinNodeHostKey(ctx_, {n->ID, target.HostKey, 1}));
  }

  // A running tenant served by a stand-in from its fixtures, backed up once.
  void BackedUpTenant() {
    WriteSmallTenant(live_dir_.path());
    auto live = StandinDaemon::Start(live_dir_.path(), {"-access-key", backuptest::kServiceKey});
    ASSERT_TRUE(live) << live.error().Message();
    live_ = std::move(*live);
    slug_ = fmt::format("walk{}", ++serial_);
    tenant_ = backuptest::RunningTenant(*pool_, slug_, live_->endpoint());
    ASSERT_TRUE(pool_->ExecContext(
        ctx_,
        "UPDATE workload_revision SET image_ref = $2, image_digest = $3 WHERE workload_id IN "
        "(SELECT id FROM managed_workload WHERE tenant_id = $1)",
        dbx::Args(tenant_, std::string(kImage), std::string(kDigest))));
    auto ran = backups_->Run(ctx_, tenant_, "scheduled");
    ASSERT_TRUE(ran) << ran.error().Message();
    auto rows = q_->backups.ListBackupsByTenant(ctx_, {tenant_, 10, 0});
    ASSERT_TRUE(rows && rows->size() == 1);
    ASSERT_EQ(rows->front().Status, "ok") << rows->front().Error.value_or("");
    backup_ = rows->front();
  }

  // on_live_read, when given, runs as the walk reads the live tenant's
  // database, right before it would call the live daemon.
  Runner MakeRunner(std::function<void()> on_live_read = {}) {
    auto signer = ssh::LoadSigner(fleet_->KeyPath());
    EXPECT_TRUE(signer) << signer.error().Message();
    auto dialer = std::make_shared<ssh::Service>(*signer, std::chrono::seconds(10));
    backup::instances::Restorer::Settings rs;
    rs.artifacts.root = store_.path();
    const auto& bs = backups_->settings();
    auto walker = std::make_shared<LiveWalker>(LiveWalker::Options{
        .admin_dsn_for = [on_live_read](std::string_view) -> Result<std::string> {
          if (on_live_read) on_live_read();
          return live_db_->DSN();
        },
        .log = [this](std::string_view l) { Log(l); }});
    auto scratch = std::make_shared<NodeDrill>(NodeDrill::Options{
        .db = pool_,
        .dialer = dialer,
        .releases = std::make_shared<backup::instances::Restorer>(rs),
        .live_key = [](const std::string&) { return std::string(backuptest::kServiceKey); },
        .restic_env = {"RESTIC_REPOSITORY=" + bs.repository, "RESTIC_PASSWORD=" + bs.password},
        .walker = walker,
        .storage_root = bs.storage_root,
        .health_timeout = std::chrono::seconds(30),
        .repository_retry = std::chrono::milliseconds(300),
        .log = [this](std::string_view l) { Log(l); }});
    return Runner({.db = pool_, .drill = scratch, .log = [this](std::string_view l) { Log(l); }});
  }

  // The drill logs from its own threads while a test may be watching.
  void Log(std::string_view line) {
    std::lock_guard lock(log_mu_);
    logs_.emplace_back(line);
    logged_.notify_all();
  }

  // Waits until a line holding the text is logged, or stop() holds: whether
  // the line came.
  bool WaitForLog(const std::string& text, const std::function<bool()>& stop) {
    std::unique_lock lock(log_mu_);
    const auto seen = [&] {
      return std::any_of(logs_.begin(), logs_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    logged_.wait(lock, [&] { return seen() || stop(); });
    return seen();
  }

  db::ListRestoreDrillsByTenantRow OnlyDrill() {
    auto rows = q_->drills.ListRestoreDrillsByTenant(ctx_, {tenant_, 10, 0});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : db::ListRestoreDrillsByTenantRow{};
  }

  std::optional<int64_t> RestoreTestedAt() {
    auto b = q_->backups.GetBackup(ctx_, backup_.ID);
    EXPECT_TRUE(b);
    return b ? b->RestoreTestedAt : std::nullopt;
  }

  // Nothing of the drill is left on the node.
  void ExpectNodeEmpty() {
    EXPECT_FALSE(node_->DaemonRunning());
    auto left =
        fleet_->Inside(0,
                       "ls -d /srv/vyr/drill /var/lib/vyr/private/credentials/vyr-drill.env "
                       "/var/lib/vyr/private/credentials/vyr-drill.ini /var/lib/vyr-drill/standin "
                       "2>/dev/null; ls -A /var/lib/vyr-drill/blobs 2>/dev/null; true");
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(*left, "");
    const std::string name = "vyr_t_" + slug_;
    auto found =
        node_->SQL(fmt::format("SELECT (SELECT count(*) FROM pg_database WHERE datname = '{0}') + "
                               "(SELECT count(*) FROM pg_roles WHERE rolname = '{0}')",
                               name));
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, "0\n");
  }

  static inline std::unique_ptr<steerd::testing::SshFleet> fleet_;
  static inline std::unique_ptr<steerd::testing::ScratchNode> node_;
  static inline std::unique_ptr<testpg::TestDatabase> live_db_;
  static inline int serial_ = 0;
  TempDir store_, repo_, live_dir_;
  std::unique_ptr<db::Queries> q_;
  std::unique_ptr<backup::Service> backups_;
  std::unique_ptr<StandinDaemon> live_;
  std::string wg_ip_, slug_, tenant_;
  db::Backup backup_;
  std::mutex log_mu_;
  std::condition_variable logged_;
  std::vector<std::string> logs_;
};

TEST_F(ScratchWalkTest, ADrillOfABackedUpTenantEndsGreenAndStampsTheBackup) {
  BackedUpTenant();
  ASSERT_FALSE(HasFatalFailure());
  Runner runner = MakeRunner();
  auto st = runner.RunFor(ctx_, tenant_);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << node_->DaemonLog();

  const auto row = OnlyDrill();
  EXPECT_EQ(row.Status, "ok");
  EXPECT_EQ(row.Kind, "manual");
  EXPECT_EQ(row.NodeName, "scratch-1");
  EXPECT_EQ(row.BackupID, backup_.ID);
  EXPECT_FALSE(row.Error.has_value());
  ASSERT_TRUE(row.EndpointsTotal && row.EndpointsEqual && row.EndpointsDiscounted);
  EXPECT_GT(*row.EndpointsTotal, 40);
  EXPECT_EQ(*row.EndpointsEqual, *row.EndpointsTotal);
  EXPECT_EQ(*row.EndpointsDiscounted, 0);
  EXPECT_TRUE(RestoreTestedAt().has_value());
  EXPECT_THAT(logs_,
              ::testing::Contains(fmt::format(
                  "drill: {} restores into vyrd@{}, the release its backup pins", slug_, kDigest)));
  // The drilled daemon ran the pinned release from the uploaded tree, with
  // its own database and restored data, and the node is empty again.
  EXPECT_THAT(fleet_->Recorded(0, "systemctl"), HasSubstr("start vyr-drill.service\n"));
  ExpectNodeEmpty();
}

TEST_F(ScratchWalkTest, ADrillWaitsForARepositoryHeldExclusively) {
  BackedUpTenant();
  ASSERT_FALSE(HasFatalFailure());
  const auto& bs = backups_->settings();
  // A retention or prune of the control plane holds the repository while the
  // drill starts, and lets it go only once the drill has found it held: a
  // holder on a clock would be gone before a slow machine's drill got to its
  // restore, and the drill would never wait.
  auto holder = backuptest::ResticLockHolder::Start(
      backup::ResticSettings{bs.repository, bs.password, bs.env, std::nullopt}, true);
  ASSERT_TRUE(holder) << holder.error().Message();
  const std::string waits = "drill: " + slug_ + " waits for the repository: ";
  bool drill_ended = false;
  bool held_until_waited = false;
  std::thread release([&] {
    held_until_waited = WaitForLog(waits, [&] { return drill_ended; });
    (*holder)->Release();
  });
  Runner runner = MakeRunner();
  auto st = runner.RunFor(ctx_, tenant_);
  {
    std::lock_guard lock(log_mu_);
    drill_ended = true;
    logged_.notify_all();
  }
  release.join();
  EXPECT_TRUE(held_until_waited) << "the drill never found the repository held";
  ASSERT_TRUE(st) << st.error().Message() << "\n" << node_->DaemonLog();
  EXPECT_EQ(OnlyDrill().Status, "ok");
  ExpectNodeEmpty();
}

TEST_F(ScratchWalkTest, ADifferenceAfterTheDumpLeavesTheDrillNotGreen) {
  BackedUpTenant();
  ASSERT_FALSE(HasFatalFailure());
  // The live tenant changes one contact after the backup, and no audit row
  // explains it.
  WriteFixture(live_dir_.path(), "/v1/contacts/c1",
               R"({"id":"c1","name":"Ann","email":"ann@example.net"})");
  Runner runner = MakeRunner();
  auto st = runner.RunFor(ctx_, tenant_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("drill tenant " + slug_ + ": walk not clean ("));
  EXPECT_THAT(st.error().Message(), HasSubstr("GET /v1/contacts/{id} c1: payloads differ"));

  const auto row = OnlyDrill();
  EXPECT_EQ(row.Status, "failed");
  ASSERT_TRUE(row.Error);
  EXPECT_THAT(*row.Error, HasSubstr("GET /v1/contacts/{id} c1: payloads differ"));
  ASSERT_TRUE(row.EndpointsTotal && row.EndpointsEqual);
  EXPECT_EQ(*row.EndpointsEqual, *row.EndpointsTotal - 1);
  EXPECT_FALSE(RestoreTestedAt().has_value());
  ExpectNodeEmpty();
}

// A tenant that stopped after its backup: its last endpoint is a free
// loopback port by now, which a process of the test's own takes (accepting
// the tenant's service token). A drill asked for of it is not run at all; one
// under way when a pass records the tenant stopped ends before its walk,
// failed saying why, the node cleared as ever. That process is asked nothing
// either way.
TEST_F(ScratchWalkTest, ADrillNeverWalksTheLastEndpointOfATenantThatStopped) {
  BackedUpTenant();
  ASSERT_FALSE(HasFatalFailure());
  const std::string endpoint = live_->endpoint();
  live_.reset();
  backuptest::FakeTenant taker(backuptest::kServiceKey, endpoint);

  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET state = 'suspended' WHERE id = $1",
                                 dbx::Args(tenant_)));
  auto st = MakeRunner().RunFor(ctx_, tenant_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no live tenant to compare a restore with: tenant " + slug_ +
                                      " is suspended, so its workloads are stopped");
  auto rows = q_->drills.ListRestoreDrillsByTenant(ctx_, {tenant_, 10, 0});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE tenant SET state = 'active' WHERE id = $1",
                                 dbx::Args(tenant_)));
  Runner runner = MakeRunner([&] {
    ASSERT_TRUE(pool_->ExecContext(
        ctx_, "UPDATE tenant_deployment SET actual_state = 'stopped' WHERE tenant_id = $1",
        dbx::Args(tenant_)));
  });
  st = runner.RunFor(ctx_, tenant_);
  ASSERT_FALSE(st);
  const std::string why = "walk: no live tenant to compare a restore with: tenant " + slug_ +
                          "'s workloads are recorded stopped until a reconcile pass starts them "
                          "again";
  EXPECT_EQ(st.error().Message(), "drill tenant " + slug_ + ": " + why) << node_->DaemonLog();
  const auto row = OnlyDrill();
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Error.value_or(""), why);
  EXPECT_FALSE(row.EndpointsTotal.has_value());
  EXPECT_FALSE(RestoreTestedAt().has_value());
  ExpectNodeEmpty();
  EXPECT_EQ(taker.requests(), 0);
}

}  // namespace
}  // namespace steerd::backup::drill
