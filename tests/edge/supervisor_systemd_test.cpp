// The edge supervisor with the packaged edge web server under a private
// systemd user manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "edge/admin.h"
#include "edge/supervisor.h"
#include "edge/systemd_units.h"
#include "runtime/systemd/command.h"
#include "runtime/systemd/units.h"
#include "support/runtime/user_manager.h"

namespace steerd::edge {
namespace {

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
    o.Dir = manager_->dir() + "/edge";
    return o;
  }

  // Every edge unit the manager knows, as "name state".
  std::vector<std::string> EdgeUnits() {
    auto units = systemd::SystemdUnits(ctx_, exec_.get(), "user", "vyr-edge-*.service");
    EXPECT_TRUE(units) << units.error().Message();
    std::vector<std::string> out;
    for (const auto& u : units.value_or(std::vector<systemd::UnitState>{})) {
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

  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  std::shared_ptr<systemd::ExecCommander> exec_ = std::make_shared<systemd::ExecCommander>();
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
  auto stray = systemd::RunSystemd(
      ctx_, exec_.get(),
      systemd::SystemdCommand(
          "user", "systemd-run",
          {"--collect", "--unit=vyr-edge-stray.service", "--", "sleep", "600"}));
  ASSERT_TRUE(stray) << stray.error().Message();
  ASSERT_TRUE(first.Ensure(ctx_));
  EXPECT_EQ(EdgeUnits(), running);

  // Another program path is another fingerprint: the unit is replaced.
  auto options = Options();
  options.Binary = "/usr/bin/caddy";
  CaddySupervisor changed(options);
  auto replaced = changed.Ensure(ctx_);
  ASSERT_TRUE(replaced) << replaced.error().Message() << "\n" << manager_->Log();
  auto now = EdgeUnits();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], running[0]);
  EXPECT_TRUE(now[0].ends_with(" active"));
  EXPECT_TRUE(AdminAnswers(manager_->dir() + "/edge/admin.sock"));
}

}  // namespace
}  // namespace steerd::edge
