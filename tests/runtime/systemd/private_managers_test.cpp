// Private user managers side by side, as the tests of several checkouts and
// the development stack run them on a host without systemd as PID 1.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "runtime/systemd/command.h"
#include "support/runtime/temp_dir.h"
#include "support/runtime/user_manager.h"

namespace steerd::runtime::systemd {
namespace {

using steerd::testing::ReadWholeFile;
using steerd::testing::UnitPrefix;
using steerd::testing::UserManager;

// A systemd tool run against the manager, whichever one this process's
// XDG_RUNTIME_DIR names.
Result<std::string> On(const UserManager& m, std::string_view program,
                       std::vector<std::string> args) {
  Command cmd = SystemdCommand("user", program, std::move(args));
  cmd.env = MergeEnv(ProcessEnv(), {"XDG_RUNTIME_DIR=" + m.dir() + "/run"});
  ExecCommander exec;
  return exec.Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), cmd);
}

std::string MainPid(const UserManager& m, const std::string& unit) {
  auto out = On(m, "systemctl", {"show", "-p", "MainPID", "--value", unit});
  return out ? std::string(TrimSpace(*out)) : "(" + out.error().Message() + ")";
}

// Each manager roots its units in a cgroup of its own. In one shared by all,
// stopping one manager stopped every manager's dbus.service with its own,
// waiting on the others' bus daemons and killing them, and a unit of the
// same name took the other manager's processes with it.
TEST(PrivateManagersTest, StoppingOneLeavesTheOthersBusAndUnitsRunning) {
  auto stopped = UserManager::Start();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  auto kept = UserManager::Start();
  ASSERT_TRUE(kept) << kept.error().Message();

  const std::string unit = UnitPrefix() + "-beside.service";
  std::vector<std::string> ran;
  for (const auto* m : {stopped->get(), kept->get()}) {
    // The bus starts for its first client.
    auto listed = On(*m, "busctl", {"list"});
    ASSERT_TRUE(listed) << listed.error().Message() << m->Log();
    auto started = On(*m, "systemd-run", {"--unit=" + unit, "sleep", "infinity"});
    ASSERT_TRUE(started) << started.error().Message() << m->Log();
    for (const std::string& u : {std::string("dbus.service"), unit}) {
      ran.push_back(MainPid(*m, u));
      ASSERT_GT(std::stoi(ran.back()), 0) << u << m->Log();
    }
  }
  const std::string cgroup(TrimSpace(ReadWholeFile((*stopped)->dir() + "/cgroup")));
  EXPECT_TRUE(std::filesystem::is_directory(cgroup)) << "no cgroup of its own: " << cgroup;

  stopped->reset();

  EXPECT_EQ(MainPid(**kept, "dbus.service"), ran[2]);
  EXPECT_EQ(MainPid(**kept, unit), ran[3]);
  auto listed = On(**kept, "busctl", {"list"});
  EXPECT_TRUE(listed) << listed.error().Message();
  // What the stopped manager ran ended with it, and so does its cgroup.
  for (size_t i = 0; i < 2; ++i) EXPECT_NE(::kill(std::stoi(ran[i]), 0), 0) << ran[i];
  if (cgroup.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(cgroup) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(std::filesystem::exists(cgroup)) << cgroup;
}

}  // namespace
}  // namespace steerd::runtime::systemd
