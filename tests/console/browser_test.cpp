// The console in a real browser: the daemon serving in this process with the
// throwaway control database and the fake OpenID provider, Chromium driven by
// the console's own browser walk (web/tests). Screens and the first-screen
// timing are kept under the build directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/daemon.h"
#include "cmd/in_process.h"
#include "core/id.h"
#include "support/net/free_port.h"
#include "support/oidc/fake_provider.h"
#include "support/pg/test_database.h"
#include "support/reconcile/fakes.h"

namespace steerd {
namespace {

namespace fs = std::filesystem;
using reconcile::RuntimeObservation;
using reconcile::testing::CallLog;
using testing::CapturedLog;
using testing::Eventually;
using testing::InProcessDaemon;

// Both roots come from macros that the build has to define, so the paths do not depend on the
// directory the test is started from.
const fs::path kWeb = fs::path(STEERD_SOURCE_DIR) / "web";
const fs::path kArtifacts = fs::path(STEERD_BINARY_DIR) / "console-browser";

// Every tenant it starts is observed running at one endpoint, except that
// "stalled" never starts, so it never reaches its mail address.
class RunningEverywhere final : public reconcile::testing::FakeNodeRunner {
 public:
  RunningEverywhere(std::shared_ptr<CallLog> log, RuntimeObservation obs)
      : FakeNodeRunner(std::move(log)), obs_(std::move(obs)) {}
  Result<std::string> StartTenant(const Context& ctx, const reconcile::TenantSpec& spec) override {
    // Returns before the base class is called, so the fake runner never sees the refused start.
    if (spec.Slug == "stalled") return Fail("no room for stalled on this host");
    return FakeNodeRunner::StartTenant(ctx, spec);
  }
  Result<std::string> Endpoint(const Context&, const std::string&, const std::string&) override {
    return obs_.Endpoint;
  }
  Result<RuntimeObservation> Observation(const Context&, const std::string&,
                                         const std::string&) override {
    return obs_;
  }

 private:
  // Set in the constructor and not changed afterwards; the methods above hand out copies of it or
  // of its endpoint.
  RuntimeObservation obs_;
};

// Runs the command in the shell; its exit status and combined output.
std::pair<int, std::string> RunShell(const std::string& command) {
  std::string out;
  // popen passes on standard output alone, so the redirection sends the error output down the same
  // pipe.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now. Waiting for the command first could hang, because
  // a child that fills the pipe blocks until someone reads it.
  int status = ::pclose(p);
  // pclose returns a wait status, not the exit code, which has to be extracted. A command ended by
  // a signal has no exit code and is reported as -1, the same value as a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ConsoleBrowserTest, OperatorWalksEveryScreen) {
  // Both checks come before anything is started. The browser command runs npx with --no-install,
  // so missing packages would otherwise surface only at the very end.
  ASSERT_TRUE(fs::exists(kWeb / "node_modules/@playwright/test"))
      << "the console's packages are not installed; scripts/web installs and builds them";
  ASSERT_TRUE(fs::exists(kWeb / "dist/index.html"))
      << "the console was not built before the program; scripts/web builds it";

  // Capturing starts before the configuration is resolved and the daemon runs, since failures of
  // either are explained by printing this log.
  CapturedLog log;
  auto db = testpg::TestDatabase::Create(testpg::kEmpty);
  ASSERT_TRUE(db) << db.error().Message();
  std::string dir = ::testing::TempDir() + "steerd-console-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so dir names a real directory
  // only from here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);

  steerd::testing::FakeOidcProvider provider;
  // The port must be known before the daemon starts, because the redirect address written into its
  // configuration contains it. The second address given to DaemonIni can leave the choice to the
  // system with port 0.
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the file before ResolveConfig reads it.
  std::ofstream(dir + "/steerd.ini")
      << steerd::testing::DaemonIni(dir, "127.0.0.1:" + std::to_string(port), "127.0.0.1:0",
                                    "[reconcile]\n"
                                    "interval = 2s\n"
                                    "[auth]\n"
                                    "mode = oidc\n"
                                    "issuer = " +
                                        provider.issuer() +
                                        "\n"
                                        "client_id = " +
                                        provider.options().client_id +
                                        "\n"
                                        "redirect_url = " +
                                        origin +
                                        "/v1/auth/callback\n"
                                        "operator_allow = alice\n");
  auto server = testpg::ServerDSN();
  ASSERT_TRUE(server);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VYR_CONTROL_DB", (*db)->DSN()},
      {"VYR_TENANT_PG_ADMIN_DSN", *server},
      {"VYR_TENANT_DB_SECRET", "console-test-tenant-db-secret"},
      {"VYR_MCP_DATABASE_PASSWORD", "mcp-secret"},
      {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"STEERD_OIDC_SECRET", provider.options().client_secret},
      {"STEERD_SESSION_SECRET", "console-test-session-secret-0123456789abcdef"},
  };
  auto cfg = steerd::testing::ResolveConfig(dir + "/steerd.ini", env);
  // Clears the names before cfg is checked, so they are gone even if the test stops there, and the
  // shell started for the browser does not inherit the secrets.
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  ASSERT_TRUE(cfg) << log.Text();

  // One log is shared by the three fakes that stand in for the workload runtime, the tenant
  // databases and the edge.
  auto calls = std::make_shared<CallLog>();
  RuntimeObservation obs{NewID(), "sha256:7", "cid-7", "vyr-tenant-walker", "127.0.0.1:9957"};
  InProcessDaemon daemon(
      *cfg,
      {.workload = cmd::testing::RuntimeInstead(std::make_shared<RunningEverywhere>(calls, obs)),
       .tenant_db =
           cmd::testing::Instead(std::make_shared<reconcile::testing::FakeTenantDBManager>(calls)),
       .edge = cmd::testing::Instead(std::make_shared<reconcile::testing::FakeEdgeSyncer>(calls))});
  // Waits for the daemon's own message, since the browser would be turned away if it came before
  // the listener was up.
  ASSERT_TRUE(Eventually([&] {
    return log.Text().find("steerd listening on ") != std::string::npos;
  })) << log.Text();

  // Clears what an earlier run left, so the kept screens belong to this run. The directory lies
  // outside dir and survives the cleanup at the end.
  fs::remove_all(kArtifacts);
  fs::create_directories(kArtifacts);
  // Playwright keeps a cache of its own in the temporary directory and
  // Chromium its files in its home: this test's, so that they go with it.
  fs::create_directories(dir + "/tmp");
  fs::create_directories(dir + "/home");
  auto [status, out] =
      RunShell("cd '" + kWeb.string() + "' && TMPDIR='" + dir + "/tmp' CONSOLE_BROWSER_HOME='" +
               dir + "/home' CONSOLE_URL='" + origin + "' CONSOLE_ARTIFACTS='" +
               kArtifacts.string() + "' npx --no-install playwright test");
  // Records a failure without leaving the test, so the daemon is still stopped and the temporary
  // directory removed.
  EXPECT_EQ(status, 0) << out << "\n--- daemon log ---\n" << log.Text();
  EXPECT_EQ(daemon.Stop(), 0) << log.Text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace steerd
