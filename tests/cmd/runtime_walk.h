/*
 * Sets up what a daemon needs to run inside the test process and brings a tenant to "active" on
 * it. SetUp starts the manager, creates the database and publishes the release; Configure then
 * writes an ini file that points at them and resolves it. The test itself starts a daemon on the
 * result, and ActiveTenant finds that daemon's address in the captured log, so it has to be called
 * while the daemon runs. TenantDatabases works from the same configuration, so that a test can
 * work out what a tenant should have been given.
 */
#pragma once

// The in-process walks on the real workload runner: a private systemd user
// manager, a throwaway control database and the fake registry publishing the
// stand-in tenant daemon as the tenant release.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cmd/daemon.h"
#include "cmd/in_process.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/pg/test_database.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/user_manager.h"
#include "tenantdb/manager.h"

namespace steerd::testing {

inline const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
// Both the daemon's environment and TenantDatabases must use this value: tests compare what the
// one handed to a tenant with what the other computes.
inline constexpr char kTenantDBSecret[] = "runtime-walk-tenant-db-secret";

class RuntimeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = testing::UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    testing::UseManagerHome(*manager_);
    auto db = testpg::TestDatabase::Create(testpg::kEmpty);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    std::ifstream in(kStandin, std::ios::binary);
    std::string standin(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(standin.empty());
    // The configuration asks only for the tag "stable"; the tests expect that to lead to this
    // release and compare the digest kept here with the log and the revision row.
    digest_ = registry_.PublishRelease(
        "ops", "vyrd", "stable-1700000000-aaaaaaa",
        testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = standin}}));
  }
  // GoogleTest calls this even when an assertion ended SetUp early, so it must not rely on any
  // member being set.
  void TearDown() override { testing::UnsetWalkEnvironment(); }

  // The configuration as the daemon resolves it; the extra sections are
  // appended to its file, the deployment's extra keys to its section, and
  // the extra variables join the walk's.
  config::File Configure(const std::string& extra = "", const std::string& deployment = "",
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string dir = manager_->dir();
    const std::string path = dir + "/steerd.ini";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ResolveConfig reads it. Placement matters: the deployment keys go in before "[registry]"
    // starts, while extra follows the "[auth]" keys and has to open its own section. Port 0 lets
    // the system choose free ports, and the one-second interval keeps the wait for the next pass
    // short.
    std::ofstream(path) << "[deployment]\n"
                           "base_host = vyr.test\n"
                           "control_host = control.vyr.test\n"
                           "tenant_image = registry.vyr.test/ops/vyrd:stable\n"
                           "systemd_scope = user\n"
                           "workload_prefix = " +
                               UnitPrefix() +
                               "\n"
                               "listen = 127.0.0.1:0\n"
                               "metrics_listen = 127.0.0.1:0\n"
                               "release_root = " +
                               dir + "/releases\n" + "workload_state_root = " + dir +
                               "/workloads\n" + "metrics_targets_path = " + dir +
                               "/targets/workloads.json\n" + deployment +
                               "[registry]\n"
                               "packages_base_url = " +
                               registry_.base_url() +
                               "\n"
                               "packages_owner = ops\n"
                               "[mcp]\n"
                               "image = registry.vyr.test/ops/mcp:stable\n"
                               "[reconcile]\n"
                               "interval = 1s\n"
                               "[auth]\n"
                               "mode = off\n" +
                               extra;
    auto server = testpg::ServerDSN();
    EXPECT_TRUE(server);
    auto walk_env = testing::WalkEnvironment(db_->DSN(), server.value_or(""), kTenantDBSecret);
    walk_env.insert(walk_env.end(), env.begin(), env.end());
    auto cfg = testing::ResolveConfig(path, walk_env);
    EXPECT_TRUE(cfg) << log_.Text();
    // A function that returns a value cannot use ASSERT, so a failure yields a default
    // configuration; callers check HasFailure() before they start a daemon on it.
    return cfg.value_or(config::File{});
  }

  // Waits for the daemon's API, creates the tenant through it and waits for
  // the passes to make it active: the tenant's id.
  std::string ActiveTenant(const std::string& slug) {
    EXPECT_TRUE(Eventually([&] {
      return log_.Text().find("steerd listening on ") != std::string::npos;
    })) << log_.Text();
    const std::string api = After(log_.Text(), "steerd listening on ");
    auto created = HttpRequest(
        api, "POST", "/v1/tenants",
        R"({"slug":")" + slug + R"(","displayName":"Walk","signupAdminEmail":"ops@vyr.test"})");
    EXPECT_EQ(created.status, 201) << created.body;
    auto j = nlohmann::json::parse(created.body, nullptr, false);
    // A body that is not JSON parses to a discarded value, for which contains() is false, so it
    // ends here with an empty id instead of an exception.
    if (created.status != 201 || !j.contains("id")) return "";
    const std::string id = j["id"];
    // Creation only records the tenant and later passes do the work, hence the polling. Running
    // out of time marks the test as failed but still returns the id, so callers check HasFailure()
    // here too.
    EXPECT_TRUE(Eventually(
        [&] {
          return nlohmann::json::parse(HttpGet(api, "/v1/tenants/" + id).body)["state"] == "active";
        },
        std::chrono::seconds(90)))
        << log_.Text() << manager_->Log();
    return id;
  }

  static tenantdb::Manager TenantDatabases(const config::File& cfg) {
    return tenantdb::Manager(tenantdb::Settings{"default",
                                                cfg.database.tenant_admin_dsn,
                                                "localhost:5432",
                                                "",
                                                kTenantDBSecret,
                                                tenantdb::kTenantExtensions,
                                                {}});
  }

  // Members are destroyed in reverse order, so the log outlives the manager, the registry and the
  // database.
  CapturedLog log_;
  std::unique_ptr<testing::UserManager> manager_;
  testing::FakeRegistry registry_;
  std::unique_ptr<testpg::TestDatabase> db_;
  std::string digest_;
};

}  // namespace steerd::testing
