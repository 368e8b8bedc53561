// The operators' view of managed units against a real systemd user manager,
// with the stand-in journal reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "hostfiles/bundle.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/managed_units.h"
#include "runtime/systemd/owned.h"
#include "support/runtime/user_manager.h"

namespace steerd::systemd {
namespace {

using steerd::testing::FreeLoopbackPort;
using steerd::testing::UserManager;
using steerd::testing::UserScopeTemplate;
using ::testing::HasSubstr;

const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
const std::string kStandinBin = std::string(STEERD_SOURCE_DIR) + "/tests/support/runtime/bin";
constexpr char kServiceUnit[] = "vyr-service-a@mcp.service";
constexpr char kEdgeUnit[] = "vyr-edge.service";

class ManagedUnitsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    journal_dir_ = manager_->dir() + "/journal";
    std::filesystem::create_directories(journal_dir_);
    ::setenv("STEERD_TEST_JOURNAL_DIR", journal_dir_.c_str(), 1);
    ::setenv("PATH", (kStandinBin + ":" + std::getenv("PATH")).c_str(), 1);
  }

  Result<std::string> Systemctl(std::vector<std::string> args) {
    return RunSystemd(Timeout(), &exec_, SystemdCommand("user", "systemctl", std::move(args)));
  }

  static Context Timeout() {
    return Context::WithTimeout(Context::Background(), std::chrono::seconds(90));
  }

  // The managed service running the stand-in, its output kept where the
  // stand-in journal reads it, and a prefixed unit of no runner's.
  void StartUnits() {
    auto exe = manager_->Install(kStandin);
    ASSERT_TRUE(exe) << exe.error().Message();
    const std::string dropins = manager_->unit_dir() + "/vyr-service-a@.service.d";
    std::filesystem::create_directories(dropins);
    std::ofstream(dropins + "/output.conf")
        << "[Service]\nStandardOutput=append:" << journal_dir_
        << "/%n.log\nStandardError=append:" << journal_dir_ << "/%n.log\n";
    auto body = hostfiles::Bundle().Read("units/vyr-service@.service");
    ASSERT_TRUE(body) << body.error().Message();
    ASSERT_TRUE(manager_->InstallUnit(
        "vyr-service-a@.service",
        UserScopeTemplate(*body, manager_->credentials_dir(), manager_->blob_root())));
    ASSERT_TRUE(manager_->InstallUnit(kEdgeUnit, "[Service]\nExecStart=/bin/sleep 600\n"));

    port_ = FreeLoopbackPort();
    const std::string stem = manager_->credentials_dir() + "/vyr-service-a@mcp";
    auto env =
        EncodeEnvFile({"WORKLOAD_EXE=" + *exe,
                       "WORKLOAD_ARGS=-listen 127.0.0.1:" + std::to_string(port_) +
                           " -metrics-listen 127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
                           " --config " + stem + ".ini"});
    ASSERT_TRUE(env) << env.error().Message();
    ASSERT_TRUE(WriteOwned(stem + ".env", *env));
    ASSERT_TRUE(WriteOwned(stem + ".ini", "[server]\nauth = `off`\n"));
    for (const char* unit : {kServiceUnit, kEdgeUnit}) {
      auto started = Systemctl({"start", unit});
      ASSERT_TRUE(started) << started.error().Message() << manager_->Log();
    }
    meta_.service = "mcp";
    meta_.slug = "mcp";
    meta_.revision = "rev-1";
    meta_.version = "stable-1";
    meta_.port = port_;
    meta_.started = 1700000000000;
  }

  ManagedUnitSupervisor Supervisor() {
    return ManagedUnitSupervisor(
        {&exec_, "user", " ", [this](std::string_view unit) -> std::optional<UnitMetadata> {
           if (unit == kServiceUnit) return meta_;
           return std::nullopt;
         }});
  }

  std::string Property(const std::string& unit, const std::string& name) {
    auto out = Systemctl({"show", "--no-pager", "--property=" + name, unit});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? std::string(ShowProperties(*out).Get(name)) : "";
  }

  ExecCommander exec_;
  std::unique_ptr<UserManager> manager_;
  std::string journal_dir_;
  int port_ = 0;
  UnitMetadata meta_;
};

TEST_F(ManagedUnitsManagerTest, ListsRestartsAndReadsTheJournalOfLaunchedUnitsOnly) {
  StartUnits();
  ASSERT_FALSE(HasFailure());
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);

  auto units = Supervisor().ManagedUnits(Timeout());
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u) << "the edge's unit has no metadata file";
  const ManagedUnit& unit = units->front();
  EXPECT_EQ(unit.Name, kServiceUnit);
  EXPECT_EQ(unit.Kind, "service");
  EXPECT_EQ(unit.Service, "mcp");
  EXPECT_EQ(unit.Endpoint, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(unit.ActiveState, "active");
  EXPECT_EQ(unit.SubState, "running");
  EXPECT_TRUE(unit.Running);
  // Read from systemd's activation time, not the metadata's start.
  EXPECT_GT(unit.Since, before);

  const std::string edge_pid = Property(kEdgeUnit, "MainPID");
  auto refused = Supervisor().RestartManagedUnit(Timeout(), kEdgeUnit);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(Property(kEdgeUnit, "MainPID"), edge_pid) << "a unit of no runner stays untouched";

  const std::string service_pid = Property(kServiceUnit, "MainPID");
  auto restarted = Supervisor().RestartManagedUnit(Timeout(), kServiceUnit);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  ASSERT_TRUE(*restarted);
  EXPECT_EQ((*restarted)->ActiveState, "active");
  EXPECT_GE((*restarted)->Since, unit.Since);
  EXPECT_NE(Property(kServiceUnit, "MainPID"), service_pid);

  auto journal = Supervisor().UnitJournal(Timeout(), kServiceUnit, 10, "-1h");
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_THAT(*journal, HasSubstr(std::string(kServiceUnit) +
                                  ": vyrd-standin: serving on 127.0.0.1:" + std::to_string(port_)));
  auto one = Supervisor().UnitJournal(Timeout(), kServiceUnit, 1, "");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(std::count(one->begin(), one->end(), '\n'), 1);
}

}  // namespace
}  // namespace steerd::systemd
