// The operators' view of managed units against a real systemd user manager:
// a service the workload runner launched, a prefixed unit of no runner's,
// and the stand-in journal reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "runtime/runner.h"
#include "runtime/systemd/managed_units.h"
#include "support/runtime/port_block.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/user_manager.h"

namespace steerd::runtime::systemd {
namespace {

using steerd::testing::FreeLoopbackPort;
using steerd::testing::UserManager;
using ::testing::HasSubstr;

const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
const std::string kStandinBin = std::string(STEERD_SOURCE_DIR) + "/tests/support/runtime/bin";

class ManagedUnitsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    // The journal directory must exist before a unit starts, since the append: setting in the
    // drop-in creates the log file but not its directory. It is also exported in the environment,
    // and kStandinBin goes to the front of PATH so that its programs are found before the host's.
    journal_dir_ = manager_->dir() + "/journal";
    std::filesystem::create_directories(journal_dir_);
    ::setenv("STEERD_TEST_JOURNAL_DIR", journal_dir_.c_str(), 1);
    ::setenv("PATH", (kStandinBin + ":" + ::getenv("PATH")).c_str(), 1);
    testing::UseManagerHome(*manager_);
    // Its metadata files below the manager's directory, not in the host's
    // own workload state.
    runner_ = std::make_unique<runtime::SystemdNodeRunner>(
        runtime::SystemdNodeRunner::Settings{.Commander = commander_,
                                             .Scope = "user",
                                             .Prefix = testing::UnitPrefix(),
                                             .StateRoot = manager_->dir() + "/workloads"});
  }

  // Each call builds a new context, so every step gets its own 90 seconds instead of sharing one
  // budget across the test.
  static Context Timeout() {
    return Context::WithTimeout(Context::Background(), std::chrono::seconds(90));
  }

  // Talks to the manager directly, past the runner, which is how the test can start and inspect
  // the edge unit that the runner declines to handle.
  Result<std::string> Systemctl(std::vector<std::string> args) {
    return RunSystemd(Timeout(), commander_.get(),
                      SystemdCommand("user", "systemctl", std::move(args)));
  }

  // The service running the stand-in, launched by the runner with its
  // metadata file, its output kept where the stand-in journal reads it; and
  // a prefixed unit of no runner's.
  void StartUnits() {
    // The ASSERT macros in here return from this helper alone, so a caller has to check
    // HasFailure() before it relies on the units.
    auto exe = manager_->Install(kStandin);
    ASSERT_TRUE(exe) << exe.error().Message();
    // A drop-in directory whose name ends in a dash before .service.d applies to units whose names
    // begin with that text. This one therefore covers the launched `-service-a@mcp` unit and
    // leaves the `-edge` unit alone.
    const std::string dropins =
        manager_->unit_dir() + "/" + testing::UnitPrefix() + "-service-.service.d";
    std::filesystem::create_directories(dropins);
    // systemd replaces %n with the full unit name, so each unit writes a log file of its own and
    // both output streams land in it.
    std::ofstream(dropins + "/output.conf")
        << "[Service]\nStandardOutput=append:" << journal_dir_
        << "/%n.log\nStandardError=append:" << journal_dir_ << "/%n.log\n";
    // The sleep outlasts the 90 second limit of a call, so a changed MainPID later means a restart
    // and not a process that ran out.
    ASSERT_TRUE(manager_->InstallUnit(edge_unit_, "[Service]\nExecStart=/bin/sleep 600\n"));
    auto edge = Systemctl({"start", edge_unit_});
    ASSERT_TRUE(edge) << edge.error().Message();

    // Below the ephemeral ports: the restart below binds it again, and an
    // outgoing connection elsewhere could take an ephemeral one meanwhile.
    port_ = testing::PortBlock();
    runtime::LaunchRequest req;
    req.kind = "service";
    req.instance = "mcp";
    req.executable = *exe;
    req.metadata.kind = "service";
    req.metadata.service = "mcp";
    req.metadata.slug = "mcp";
    req.metadata.revision = "rev-1";
    req.metadata.version = "stable-1";
    req.metadata.port = port_;
    req.configuration = "[server]\nauth = `off`\n";
    // The port is given twice, here for the process and in the metadata for the listing. The two
    // must agree, because the test expects both the reported endpoint and the served address to
    // carry port_.
    req.arguments = {"-listen", "127.0.0.1:" + std::to_string(port_), "-metrics-listen",
                     "127.0.0.1:" + std::to_string(FreeLoopbackPort())};
    req.action = "start service candidate";
    auto launched = runner_->Launch(Timeout(), req);
    ASSERT_TRUE(launched) << launched.error().Message() << manager_->Log();
    // The rest of the test addresses the service by this fixed name, so a launch under another
    // name has to stop here.
    ASSERT_EQ(launched->first, service_unit_);
    auto active = runner_->WaitActive(Timeout(), service_unit_);
    ASSERT_TRUE(active) << active.error().Message() << manager_->Log();
  }

  // A failed query is recorded as a test failure and yields an empty string. EXPECT is used
  // because the ASSERT macros cannot return from a function that has a result.
  std::string Property(const std::string& unit, const std::string& name) {
    auto out = Systemctl({"show", "--no-pager", "--property=" + name, unit});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? std::string(ShowProperties(*out).Get(name)) : "";
  }

  const std::string service_unit_ = testing::UnitPrefix() + "-service-a@mcp.service";
  const std::string edge_unit_ = testing::UnitPrefix() + "-edge.service";
  std::shared_ptr<ExecCommander> commander_ = std::make_shared<ExecCommander>();
  std::unique_ptr<UserManager> manager_;
  // Declared after manager_ and commander_, so it is destroyed before both of them.
  std::unique_ptr<runtime::SystemdNodeRunner> runner_;
  std::string journal_dir_;
  int port_ = 0;
};

TEST_F(ManagedUnitsManagerTest, ListsRestartsAndReadsTheJournalOfLaunchedUnitsOnly) {
  // The minute of slack keeps the later comparison sound if the unit's start time is given in
  // whole seconds: a start at 10:00:00.7 would read as 10:00:00, before a clock value taken at
  // 10:00:00.5.
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  StartUnits();
  ASSERT_FALSE(HasFailure());

  auto units = runner_->ManagedUnits(Timeout());
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u) << "the unit of no runner has no metadata file";
  const ManagedUnit& unit = units->front();
  EXPECT_EQ(unit.Name, service_unit_);
  EXPECT_EQ(unit.Kind, "service");
  EXPECT_EQ(unit.Service, "mcp");
  EXPECT_EQ(unit.Revision, "rev-1");
  EXPECT_EQ(unit.Endpoint, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(unit.ActiveState, "active");
  EXPECT_EQ(unit.SubState, "running");
  EXPECT_TRUE(unit.Running);
  EXPECT_GT(unit.Since, before);

  const std::string edge_pid = Property(edge_unit_, "MainPID");
  // Refusal is a successful result that holds no unit, not an error. The MainPID read on both
  // sides shows that the process was not replaced.
  auto refused = runner_->RestartManagedUnit(Timeout(), edge_unit_);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(Property(edge_unit_, "MainPID"), edge_pid) << "a unit of no runner stays untouched";

  const std::string service_pid = Property(service_unit_, "MainPID");
  auto restarted = runner_->RestartManagedUnit(Timeout(), service_unit_);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  ASSERT_TRUE(*restarted);
  EXPECT_EQ((*restarted)->Name, service_unit_);
  // Equality is allowed because a quick restart may fall within the same second. The changed
  // MainPID below is what proves that the process was replaced.
  EXPECT_GE((*restarted)->Since, unit.Since);
  EXPECT_NE(Property(service_unit_, "MainPID"), service_pid);

  auto journal = runner_->UnitJournal(Timeout(), service_unit_, 10, "-1h");
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_THAT(*journal, HasSubstr(service_unit_ +
                                  ": vyrd-standin: serving on 127.0.0.1:" + std::to_string(port_)));
  // An empty start time sets no lower bound, so the line count alone limits the answer: exactly
  // one line with its newline.
  auto one = runner_->UnitJournal(Timeout(), service_unit_, 1, "");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(std::count(one->begin(), one->end(), '\n'), 1);

  // The runner's metadata file is the test's own; the host's workload state
  // is left alone.
  const std::string meta =
      service_unit_.substr(0, service_unit_.size() - std::string_view(".service").size()) + ".json";
  EXPECT_TRUE(std::filesystem::exists(manager_->dir() + "/workloads/" + meta));
  EXPECT_FALSE(std::filesystem::exists("/var/lib/vyr/workloads/" + meta));
}

}  // namespace
}  // namespace steerd::runtime::systemd
