#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/load.h"

namespace steerd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const char kSteerd[] = STEERD_BINARY_DIR "/src/cmd/steerd/steerd";
constexpr uid_t kNobody = 65534;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;
  bool as_nobody = false;  // drop root before exec
  // The program to run; tests that drop root use a copy that the
  // unprivileged user can reach wherever the build tree lives.
  std::string binary = kSteerd;
};

// Secret values the tests hand over; no output may ever carry them.
const std::map<std::string, std::string> kSecrets = {
    {"VYR_CONTROL_DB", "postgres://steerd:ctl-s3cret@db.internal:5432/steerd"},
    {"VYR_TENANT_PG_ADMIN_DSN", "postgres://admin:adm-s3cret@db.internal:5432/postgres"},
    {"VYR_TENANT_DB_SECRET", "tenant-db-s3cret"},
    {"VYR_MCP_DATABASE_PASSWORD", "mcp-s3cret"},
    {"VYR_MCP_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"STEERD_OIDC_SECRET", "oidc-s3cret"},
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

Outcome Steerd(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
  std::vector<std::string> env_text;
  for (const auto& [k, v] : opts.env) env_text.push_back(k + "=" + v);
  env_text.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {opts.binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (opts.as_nobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(99);
    ::execve(opts.binary.c_str(), argv.data(), envp.data());
    ::_exit(98);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome r;
  // Both pipes are small here; read stderr after stdout closes.
  r.out = ReadAll(out_pipe[0]);
  r.err = ReadAll(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  for (const auto& [name, value] : kSecrets) {
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(value))) << name << " leaked";
  }
  return r;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "steerd-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Readable by the unprivileged user some tests run as.
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::copy_file(kSteerd, dir_ + "/steerd");
    ::chmod((dir_ + "/steerd").c_str(), 0755);
    std::ofstream(dir_ + "/session") << "session-s3cret\n";
    ::chmod((dir_ + "/session").c_str(), 0644);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A valid configuration; extra lines are appended to the named sections.
  std::string WriteConfig(const std::string& scope, const std::string& extra = "") {
    std::string path = dir_ + "/steerd.ini";
    std::ofstream(path) << "[deployment]\n"
                           "base_host = vyr.example\n"
                           "control_host = control.vyr.example\n"
                           "systemd_scope = "
                        << scope
                        << "\n"
                           "[registry]\n"
                           "packages_base_url = https://forge.vyr.example/api/packages\n"
                           "packages_owner = vyr\n"
                           "[mcp]\n"
                           "image = registry.vyr.example/vyr/mcp:1\n"
                           "[auth]\n"
                           "client_id = steerd\n"
                           "redirect_url = https://control.vyr.example/v1/auth/callback\n"
                           "operator_allow = alice\n"
                        << extra;
    ::chmod(path.c_str(), 0644);
    return path;
  }

  RunOptions Env(std::map<std::string, std::string> extra = {}) {
    RunOptions o;
    o.binary = dir_ + "/steerd";
    o.env = kSecrets;
    o.env["STEERD_SESSION_SECRET_FILE"] = dir_ + "/session";
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  std::string dir_;
};

// One log line: date, time, the message, a line break.
MATCHER_P(LogLineIs, message, "") {
  const std::string prefix_re = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  return ::testing::Value(arg, MatchesRegex(prefix_re + ".*\n")) &&
         ::testing::Value(arg, EndsWith(" " + std::string(message) + "\n")) &&
         std::count(arg.begin(), arg.end(), '\n') == 1;
}

TEST_F(EntryTest, WithoutConfigEndsWithConfigRequired) {
  Outcome r = Steerd({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("--config is required"));
  EXPECT_EQ(r.out, "");

  r = Steerd({"--check-config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("--check-config requires --config"));
}

TEST_F(EntryTest, CheckConfigAcceptsAValidFile) {
  Outcome r = Steerd({"--config", WriteConfig("user"), "--check-config"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "configuration valid\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(EntryTest, CheckConfigReportsTheFirstFailingRule) {
  RunOptions env = Env();
  env.env.erase("VYR_TENANT_DB_SECRET");
  Outcome r =
      Steerd({"-config=" + WriteConfig("user", "[snapshot]\nttl = 0s\n"), "-check-config"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              LogLineIs("missing required secrets in the environment file: VYR_TENANT_DB_SECRET"));
  EXPECT_EQ(r.out, "");

  r = Steerd({"--config", WriteConfig("user", "[snapshot]\nttl = 0s\n"), "--check-config"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("snapshot.ttl must be positive"));
}

TEST_F(EntryTest, CheckConfigRefusesAnEdgeThatWouldKeepStalledClients) {
  Outcome r = Steerd(
      {"--config", WriteConfig("user", "[edge]\nidle_timeout = 0\n"), "--check-config"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("edge.idle_timeout must be at least 1s (it is 0s): the edge closes "
                               "a client that stalls longer"));
}

TEST_F(EntryTest, AConnectionStringThatCannotBeParsedIsRefusedWithoutBeingShown) {
  const std::string password = "pw-s3cr%zzet";
  const std::string dsns[] = {
      "postgres://steerd:" + password + "@db.internal:5432/steerd",
      "host=db.internal password=" + password + " bad",
  };
  for (const auto& dsn : dsns) {
    SCOPED_TRACE(dsn);
    for (bool check : {true, false}) {
      std::vector<std::string> args = {"--config", WriteConfig("user")};
      if (check) args.push_back("--check-config");
      Outcome r = Steerd(args, Env({{"VYR_CONTROL_DB", dsn}}));
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("VYR_CONTROL_DB: invalid connection string"));
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("s3cr")));
    }
  }
}

TEST_F(EntryTest, LoadFailuresEndTheProcess) {
  Outcome r = Steerd({"--config", dir_ + "/missing.ini", "--check-config"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("open " + dir_ + "/missing.ini: no such file or directory"));

  r = Steerd({"--config", WriteConfig("user", "[edge]\nhttp_port = 8080x\n"), "--check-config"},
             Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("config: edge.http_port: \"8080x\" is not a number"));
}

TEST_F(EntryTest, OnlyGivenFlagsReplaceFileValues) {
  std::string path = WriteConfig("user", "[edge]\nissuer = internal\n");
  Outcome r = Steerd({"--config", path, "--check-config", "--edge-issuer=vault"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("edge.issuer must be acme or internal"));
  // An empty mode given on the command line cannot switch sign-in off.
  r = Steerd({"--config", path, "--check-config", "--auth="}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("auth.mode must be off or oidc"));
}

TEST_F(EntryTest, RootIsRefusedUnlessTheScopeIsExactlyUser) {
  std::string user_file = WriteConfig("user");
  Outcome flagged =
      Steerd({"--config", user_file, "--systemd-scope=system", "--check-config"}, Env());
  Outcome as_file = Steerd({"--config", WriteConfig("system"), "--check-config"}, Env());
  if (::geteuid() == 0) {
    for (const Outcome& r : {flagged, as_file}) {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, LogLineIs("steerd runs as the deploy user, not root"));
      EXPECT_EQ(r.out, "");
    }
    // The same system-scope file is fine for an unprivileged user.
    RunOptions nobody = Env();
    nobody.as_nobody = true;
    Outcome r = Steerd({"--config", dir_ + "/steerd.ini", "--check-config"}, nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "configuration valid\n");
  } else {
    EXPECT_EQ(flagged.status, 0) << flagged.err;
    EXPECT_EQ(as_file.status, 0) << as_file.err;
  }
}

TEST_F(EntryTest, StrayEnvironmentIsRefusedSorted) {
  Outcome r = Steerd({"--config", WriteConfig("user"), "--check-config"},
                     Env({{"VYR_ZED", "1"},
                          {"STEERD_LISTEN", "x"},
                          {"OPENAI_ORG", "y"},
                          {"VYR_CONTROL_DB_MAX_OPEN_CONNS", "4"},
                          {"VYR_WORKLOAD_FOO", "ok"},
                          {"ANTHROPIC_OTHER", "not examined"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("OPENAI_ORG, STEERD_LISTEN, VYR_ZED set in the environment but not "
                               "a declared secret; configuration belongs in the ini file"));
  // Checked before anything else, also without --config.
  r = Steerd({}, RunOptions{{{"STEERD_X", "1"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, LogLineIs("STEERD_X set in the environment but not a declared secret; "
                               "configuration belongs in the ini file"));
}

TEST_F(EntryTest, HelpListsEveryFlagAndExitsZero) {
  Outcome r = Steerd({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ::testing::StartsWith("Usage of steerd:\n"));
  EXPECT_THAT(r.err, HasSubstr("  -config string\n    \tINI configuration file\n"));
  EXPECT_THAT(r.err, HasSubstr("  -check-config\n    \tvalidate --config and exit\n"));
  conf::Schema schema = conf::SchemaOf(config::FileDeclaration().Raw());
  int flags = 0;
  for (const auto& leaf : schema.leaves) {
    if (leaf.flag.empty()) continue;
    flags++;
    EXPECT_THAT(r.err, HasSubstr("  -" + leaf.flag + " ")) << leaf.flag;
    EXPECT_THAT(r.err, HasSubstr("\t" + leaf.usage)) << leaf.flag;
    if (!leaf.def.empty()) {
      EXPECT_THAT(r.err, HasSubstr(leaf.usage + " (default ")) << leaf.flag;
    }
  }
  EXPECT_EQ(flags, 34);
  EXPECT_THAT(r.err, HasSubstr("(default \"127.0.0.1:9090\")"));
  EXPECT_THAT(r.err, HasSubstr("(default 443)"));
}

TEST_F(EntryTest, RefusedCommandLineExitsTwoWithUsage) {
  for (const auto& [arg, complaint] : std::vector<std::pair<std::string, std::string>>{
           {"--nope", "flag provided but not defined: -nope\n"},
           {"--edge-http-port=0x10",
            "invalid value \"0x10\" for flag -edge-http-port: not a whole number\n"},
           {"--config", "flag needs an argument: -config\n"}}) {
    Outcome r = Steerd({arg});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_THAT(r.err, ::testing::StartsWith(complaint + "Usage of steerd:\n")) << arg;
  }
}

TEST_F(EntryTest, StartUpLogsApexAndSignInLinesBeforeOpeningTheDatabase) {
  std::string path =
      WriteConfig("user", "[deployment]\napex_tenant = acme\napex_admin_email = ops@vyr.example\n");
  Outcome r = Steerd({"--config", path, "--auth=off"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(" apex-tenant \"acme\" set; disabling apex-branch \"dev\" (the "
                               "tenant owns vyr.example)\n"));
  EXPECT_THAT(r.err, HasSubstr(" auth.mode is off: every request runs as the development "
                               "administrator\n"));
  // The control database of this file does not exist anywhere.
  EXPECT_THAT(r.err, HasSubstr(" open control db: "));
}

TEST_F(EntryTest, ExampleConfigurationPassesCheckConfig) {
  // Copied so that an unprivileged user can read it wherever the tree lives.
  std::string path = dir_ + "/example.ini";
  std::filesystem::copy_file(STEERD_SOURCE_DIR "/examples/steerd.ini", path);
  ::chmod(path.c_str(), 0644);
  RunOptions opts = Env();
  opts.as_nobody = ::geteuid() == 0;  // the example runs workloads under the system scope
  Outcome r = Steerd({"--config", path, "--check-config"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "configuration valid\n");
}

TEST_F(EntryTest, InternalIssuerOnASystemScopeHostIsWarnedAbout) {
  std::string path = WriteConfig("system", "[edge]\nissuer = internal\n");
  RunOptions opts = Env();
  opts.as_nobody = ::geteuid() == 0;
  Outcome r = Steerd({"--config", path}, opts);
  EXPECT_THAT(r.err, HasSubstr(" edge: issuer=internal on a system-scope host; nothing will trust "
                               "what the edge serves\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("apex-tenant")));
}

}  // namespace
}  // namespace steerd
