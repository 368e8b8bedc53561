#include "support/runtime/user_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "runtime/runner.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/owned.h"
#include "runtime/systemd/units.h"

using steerd::Context;
using steerd::testing::FreeLoopbackPort;
using steerd::testing::UnitPrefix;
using steerd::testing::UserManager;
using namespace steerd::runtime::systemd;
using ::testing::Contains;

namespace {

const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";

class UserManagerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use manager_ and
  // standin_ without checking them.
  void SetUp() override {
    auto m = UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    auto exe = manager_->Install(kStandin);
    ASSERT_TRUE(exe) << exe.error().Message();
    // The path returned by Install, not the build path, is what the environment files name as
    // WORKLOAD_EXE.
    standin_ = *exe;
  }

  // Installs a carried template of the slot as the runner rewrites it for
  // the user manager, with this process's prefix and the paths it derives
  // from the manager's home.
  void InstallTemplate(const std::string& kind, const std::string& slot) {
    ::setenv("HOME", manager_->home().c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // The runner is created after HOME is set and both XDG variables are cleared, because an
    // inherited XDG directory could otherwise lead its paths away from the manager's home.
    steerd::runtime::SystemdNodeRunner runner({.Scope = "user", .Prefix = UnitPrefix()});
    auto tmpl = runner.Template(kind, slot);
    ASSERT_TRUE(tmpl) << tmpl.error().Message();
    ASSERT_EQ(tmpl->first, UnitPrefix() + "-" + kind + "-" + slot + "@.service");
    ASSERT_TRUE(manager_->InstallUnit(tmpl->first, tmpl->second));
  }

  steerd::Result<std::string> Systemctl(std::vector<std::string> args) {
    // `systemctl start` blocks until the start job ends, so the deadline has to leave room for a
    // slow start while still ending a hung one.
    return RunSystemd(Context::WithTimeout(Context::Background(), std::chrono::seconds(90)), &exec_,
                      SystemdCommand("user", "systemctl", std::move(args)));
  }

  // `systemctl status` exits non-zero for a unit that is not running, so the error text is as
  // useful here as the output. The manager's log is added either way.
  std::string Diagnose(const std::string& unit) {
    auto st = Systemctl({"status", "--no-pager", unit});
    return (st ? *st : st.error().Message()) + "\n" + manager_->Log();
  }

  ExecCommander exec_;
  std::unique_ptr<UserManager> manager_;
  std::string standin_;
};

TEST_F(UserManagerTest, TenantTemplateRunsTheWorkloadWithItsEnvironmentUnchanged) {
  InstallTemplate("tenant", "a");
  // The unit, its .env file and its .ini file share this stem.
  const std::string stem = UnitPrefix() + "-tenant-a@acme";
  const std::string unit = stem + ".service";
  const int port = FreeLoopbackPort();
  const int metrics_port = FreeLoopbackPort();
  const std::string ini_path = manager_->credentials_dir() + "/" + stem + ".ini";
  const std::string ini = "[server]\nbase_url = https://acme.example.test\n";

  // Every character the file format has to escape, and the single quote
  // whose escaped form systemd reads differently from a shell.
  const std::vector<std::string> tricky = {
      "SINGLE=it's 'quoted'",
      R"(DOUBLE=say "hi" and \"escaped\")",
      "DOLLAR=$HOME ${HOME} $$ $",
      "BACKTICK=`id` and $(id)",
      R"(BACKSLASH=a\b\\c\n\t trailing\)",
      "SPACES=  both ends  ",
      "EMPTY=",
      "EQUALS=a=b==c",
      "UNICODE=żółw ✓",
  };
  // WORKLOAD_ARGS is one string here, but the process must receive it as six arguments, split at
  // the spaces.
  std::vector<std::string> entries = {
      "WORKLOAD_EXE=" + standin_,
      "WORKLOAD_ARGS=-listen 127.0.0.1:" + std::to_string(port) +
          " -metrics-listen 127.0.0.1:" + std::to_string(metrics_port) + " --config " + ini_path,
  };
  entries.insert(entries.end(), tricky.begin(), tricky.end());
  auto env = EncodeEnvFile(entries);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_TRUE(WriteOwned(manager_->credentials_dir() + "/" + stem + ".env", *env));
  ASSERT_TRUE(WriteOwned(ini_path, ini));

  auto started = Systemctl({"start", unit});
  // gtest evaluates the streamed operands only when the assertion fails, so Diagnose costs no
  // extra systemctl call on success.
  ASSERT_TRUE(started) << started.error().Message() << Diagnose(unit);

  auto ctx = Context::Background();
  // The pattern spans all slots of the tenant, yet only slot a was started, so exactly one unit
  // may match.
  auto units = SystemdUnits(ctx, &exec_, "user", UnitPrefix() + "-tenant-*@acme.service");
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].name, unit);
  EXPECT_TRUE((*units)[0].Active());
  EXPECT_EQ((*units)[0].sub_state, "running");
  EXPECT_EQ((*units)[0].restarts, 0);
  EXPECT_EQ((*units)[0].meta, UnitMetadata{});  // the template's plain description

  steerd::httpclient::Client http;
  // There is no polling here: the request succeeds only if the workload already listens when
  // `systemctl start` returns.
  auto health = http.Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz"});
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, 200);
  auto metrics =
      http.Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"});
  ASSERT_TRUE(metrics) << metrics.error().Message();
  EXPECT_EQ(metrics->status, 200);

  // The dump shows what the process itself received: its environment, its arguments and the
  // content of the config file.
  auto dump = http.Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(port) + "/standin/dump"});
  ASSERT_TRUE(dump) << dump.error().Message();
  auto j = nlohmann::json::parse(dump->body);
  const auto seen = j["env"].get<std::vector<std::string>>();
  // Looks for each entry instead of comparing whole lists, since the process also sees the
  // WORKLOAD_ variables and those systemd adds.
  for (const auto& e : tricky) EXPECT_THAT(seen, Contains(e));
  EXPECT_EQ(j["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{
                "-listen", "127.0.0.1:" + std::to_string(port), "-metrics-listen",
                "127.0.0.1:" + std::to_string(metrics_port), "--config", ini_path}));
  EXPECT_EQ(j["ini"], ini);

  auto one = SystemdShowUnit(ctx, &exec_, "user", unit);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->active_state, "active");

  ASSERT_TRUE(Systemctl({"stop", unit}));
  auto stopped = SystemdShowUnit(ctx, &exec_, "user", unit);
  // A stopped unit of an installed template still yields a state, not an empty optional.
  ASSERT_TRUE(stopped && stopped->has_value());
  EXPECT_FALSE((*stopped)->Running());
  // Running() is false for "failed" too, so this check is what tells an orderly stop from a failed
  // one.
  EXPECT_EQ((*stopped)->active_state, "inactive");
}

TEST_F(UserManagerTest, ATransientUnitCarriesItsMetadataInTheDescription) {
  UnitMetadata meta;
  meta.tenant_id = "0190a0b0-0000-7000-8000-000000000001";
  meta.slug = "acme";
  meta.kind = "edge";
  meta.revision = "r-1";
  meta.digest = std::string(64, 'a');
  meta.version = "stable-1700000000-abcdef1";
  meta.release = "/var/lib/vyr/releases/" + meta.digest;
  // Quotes and a dollar sign have to survive the JSON encoding, the command line and the
  // description systemd reports.
  meta.runtime = "fp \"quoted\" $x";
  meta.port = 8443;
  meta.started = 1700000000123;
  // No template is involved, as systemd-run creates the unit. Both the sleep and RuntimeMaxSec
  // limit it to about 60 seconds, so it does not linger if an assertion ends the test before the
  // stop.
  auto run = RunSystemd(
      Context::Background(), &exec_,
      SystemdCommand("user", "systemd-run",
                     {"--unit=" + UnitPrefix() + "-edge-probe", "--description=" + meta.Encode(),
                      PropertySeconds("RuntimeMaxSec", std::chrono::seconds(60)), "sleep", "60"}));
  ASSERT_TRUE(run) << run.error().Message() << manager_->Log();

  auto units = SystemdUnits(Context::Background(), &exec_, "user", UnitPrefix() + "-*.service");
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].name, UnitPrefix() + "-edge-probe.service");
  // The service and metrics port were left unset, so their keys are absent from the description
  // and decode back to the defaults, which keeps the structs equal.
  EXPECT_EQ((*units)[0].meta, meta);
  EXPECT_EQ((*units)[0].meta.Endpoint(), "127.0.0.1:8443");
  ASSERT_TRUE(Systemctl({"stop", UnitPrefix() + "-edge-probe.service"}));
}

TEST_F(UserManagerTest, AWorkloadThatExitsBeforeReadyFailsItsStart) {
  InstallTemplate("service", "b");
  const std::string stem = UnitPrefix() + "-service-b@mcp";
  const std::string unit = stem + ".service";
  auto env = EncodeEnvFile(
      {"WORKLOAD_EXE=" + standin_, "WORKLOAD_ARGS=-listen 127.0.0.1:0", "STANDIN_EXIT_AT_START=3"});
  ASSERT_TRUE(env);
  ASSERT_TRUE(WriteOwned(manager_->credentials_dir() + "/" + stem + ".env", *env));

  auto started = Systemctl({"start", unit});
  ASSERT_FALSE(started);
  // The error carries the command line with its scope flag, which tells which manager was asked.
  EXPECT_THAT(started.error().Message(), ::testing::HasSubstr("systemctl --user start " + unit));

  // A unit restarted always waits between attempts, failed or activating.
  auto units =
      SystemdUnits(Context::Background(), &exec_, "user", UnitPrefix() + "-service-*@mcp.service");
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u);
  // Running() is not checked, because it is true while the unit is "activating" between two
  // attempts and false once it is "failed".
  EXPECT_FALSE((*units)[0].Active());
  // Stopping also ends any pending restart. The result of reset-failed is dropped, since there may
  // be no failed state left to clear.
  ASSERT_TRUE(Systemctl({"stop", unit}));
  (void)Systemctl({"reset-failed", unit});
}

}  // namespace
