// The edge supervisor with the packaged edge web server under a private
// systemd user manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "edge/admin.h"
#include "edge/supervisor.h"
#include "edge/systemd_units.h"
#include "runtime/systemd/command.h"
#include "runtime/systemd/units.h"
#include "support/runtime/user_manager.h"

namespace steerd::edge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SupervisorUnderSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = testing::UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    units_ = std::make_shared<SystemdUnitManager>(exec_, "user");
  }

  CaddySupervisorOptions Options() {
    CaddySupervisorOptions o;
    o.Units = units_;
    o.Scope = "user";
    o.UnitPrefix = testing::UnitPrefix();
    o.Dir = manager_->dir() + "/edge";
    return o;
  }

  // Every edge unit the manager knows, as "name state".
  std::vector<std::string> EdgeUnits() {
    auto units = runtime::systemd::SystemdUnits(ctx_, exec_.get(), "user",
                                                testing::UnitPrefix() + "-edge-*.service");
    EXPECT_TRUE(units) << units.error().Message();
    std::vector<std::string> out;
    for (const auto& u : units.value_or(std::vector<runtime::systemd::UnitState>{})) {
      if (u.active_state != "inactive") out.push_back(u.name + " " + u.active_state);
    }
    return out;
  }

  // Whether the running edge answers on its admin socket.
  bool AdminAnswers(const std::string& socket) {
    CaddyAdmin admin(socket);
    auto r = admin.Do(ctx_, "GET", "/config/");
    return r.has_value();
  }

  // Ensures with the changed supervisor and answers the one edge unit left
  // ("name state"): another than before, active and answering.
  std::string Replaced(CaddySupervisor& changed, const std::string& before) {
    auto replaced = changed.Ensure(ctx_);
    EXPECT_TRUE(replaced) << replaced.error().Message() << "\n" << manager_->Log();
    auto now = EdgeUnits();
    EXPECT_EQ(now.size(), 1u);
    if (now.size() != 1) return "";
    EXPECT_NE(now[0], before);
    EXPECT_TRUE(now[0].ends_with(" active"));
    EXPECT_TRUE(AdminAnswers(manager_->dir() + "/edge/admin.sock"));
    return now[0];
  }

  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  std::shared_ptr<runtime::systemd::ExecCommander> exec_ =
      std::make_shared<runtime::systemd::ExecCommander>();
  std::shared_ptr<SystemdUnitManager> units_;
  std::unique_ptr<testing::UserManager> manager_;
};

TEST_F(SupervisorUnderSystemdTest, StartsKeepsReplacesAndStopsStrays) {
  CaddySupervisor first(Options());
  auto started = first.Ensure(ctx_);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << manager_->Log();
  auto running = EdgeUnits();
  ASSERT_EQ(running.size(), 1u) << manager_->Log();
  EXPECT_TRUE(running[0].ends_with(" active")) << running[0];
  // Active only once the edge said it was ready: its admin API answers.
  EXPECT_TRUE(AdminAnswers(manager_->dir() + "/edge/admin.sock"));

  // Nothing changed: the unit stays.
  ASSERT_TRUE(first.Ensure(ctx_));
  EXPECT_EQ(EdgeUnits(), running);

  // A unit of another service under the edge's pattern is stopped.
  auto stray = runtime::systemd::RunSystemd(
      ctx_, exec_.get(),
      runtime::systemd::SystemdCommand(
          "user", "systemd-run",
          {"--collect", "--unit=" + testing::UnitPrefix() + "-edge-stray.service", "--", "sleep",
           "600"}));
  ASSERT_TRUE(stray) << stray.error().Message();
  ASSERT_TRUE(first.Ensure(ctx_));
  EXPECT_EQ(EdgeUnits(), running);

  // Another program path is another fingerprint: the unit is replaced.
  auto options = Options();
  options.Binary = "/usr/bin/caddy";
  CaddySupervisor changed(options);
  Replaced(changed, running[0]);
}

// The environment of the unit's main process, each "NAME=value" on a line
// of its own, a line end before the first.
std::string ProcessEnvironment(const Context& ctx, runtime::systemd::ExecCommander* exec,
                               const std::string& unit) {
  auto pid = runtime::systemd::RunSystemd(
      ctx, exec,
      runtime::systemd::SystemdCommand("user", "systemctl",
                                       {"show", "-p", "MainPID", "--value", unit}));
  if (!pid) return "";
  std::ifstream in("/proc/" + std::string(TrimSpace(*pid)) + "/environ", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string env = s.str();
  std::replace(env.begin(), env.end(), '\0', '\n');
  return "\n" + env;
}

TEST_F(SupervisorUnderSystemdTest, TheEdgeRunsWithTheDnsSettingsNobodyElseSees) {
  auto options = Options();
  options.Dns = {"4711", "api-key-1", "pass word\"1"};
  CaddySupervisor first(options);
  auto started = first.Ensure(ctx_);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << manager_->Log();
  auto running = EdgeUnits();
  ASSERT_EQ(running.size(), 1u) << manager_->Log();
  const std::string unit = running[0].substr(0, running[0].find(' '));
  std::string env = ProcessEnvironment(ctx_, exec_.get(), unit);
  EXPECT_THAT(env, HasSubstr("\nNETCUP_CUSTOMER_NUMBER=4711\n"));
  EXPECT_THAT(env, HasSubstr("\nNETCUP_API_KEY=api-key-1\n"));
  EXPECT_THAT(env, HasSubstr("\nNETCUP_API_PASSWORD=pass word\"1\n"));
  // What the manager shows of the unit to every local user names the file,
  // not its contents.
  auto shown = runtime::systemd::RunSystemd(
      ctx_, exec_.get(), runtime::systemd::SystemdCommand("user", "systemctl", {"show", unit}));
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_THAT(*shown, HasSubstr(first.CredentialsFile()));
  EXPECT_THAT(*shown, Not(HasSubstr("api-key-1")));
  EXPECT_THAT(*shown, Not(HasSubstr("pass word")));

  // A new password reaches the edge: its unit is replaced.
  options.Dns.APIPassword = "second";
  CaddySupervisor changed(options);
  const std::string now = Replaced(changed, running[0]);
  env = ProcessEnvironment(ctx_, exec_.get(), now.substr(0, now.find(' ')));
  EXPECT_THAT(env, HasSubstr("\nNETCUP_API_PASSWORD=second\n"));
}

}  // namespace
}  // namespace steerd::edge
