/*
 * Turns the command line into the process's exit status. Main calls Configure: a resolved
 * configuration goes on to Serve, and an ExitStatus becomes the return code. Configure writes its
 * reason before it stops, so Main adds no message of its own there. The checks run in a fixed
 * order, from the flags through the environment and the file to the resolved settings, and the
 * first refusal ends start-up. What follows the --check-config answer applies only to a
 * configuration about to be served.
 */
#include "cmd/steerd/entry.h"

#include <unistd.h>

#include <cstdio>

#include "cmd/steerd/serve.h"
#include "conf/binder.h"
#include "config/load.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/text.h"
#include "dbx/dsn.h"

namespace steerd::cmd {
namespace {

constexpr int kStartupFailed = 1;
constexpr int kBadCommandLine = 2;

// Returns the unexpected value itself, so that Configure can log a reason and leave in one return
// statement.
std::unexpected<ExitStatus> End(std::string_view line) {
  LogLine(line);
  return std::unexpected(ExitStatus{kStartupFailed});
}

void WriteAll(FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::expected<config::File, ExitStatus> Configure(const std::vector<std::string>& args) {
  conf::FlagSet fs("steerd");
  std::string config_path;
  bool check_config = false;
  fs.Text("config", &config_path, "", "INI configuration file");
  fs.Bool("check-config", &check_config, false, "validate --config and exit");
  // Bound before Parse, so that the flags the binder declares are known when the arguments are
  // read.
  auto binder = config::Bind(fs);
  switch (fs.Parse(args)) {
    case conf::ParseOutcome::kHelp:
      WriteAll(stderr, fs.Usage());
      return std::unexpected(ExitStatus{0});
    case conf::ParseOutcome::kRefused:
      WriteAll(stderr, fs.Complaint() + "\n" + fs.Usage());
      return std::unexpected(ExitStatus{kBadCommandLine});
    case conf::ParseOutcome::kParsed:
      break;
  }

  // Comes before the file is read, so a stray variable stops every start that gets this far, with
  // or without --config.
  if (auto st = conf::CheckStrayEnv(binder.schema(), conf::ProcessEnviron(), {"VYR_CONTROL_DB_*"});
      !st) {
    return End(st.error().Message());
  }

  config::File cfg{};
  if (!config_path.empty()) {
    auto loaded = config::LoadUnvalidated(config_path);
    if (!loaded) return End(loaded.error().Message());
    // Resolve precedes Validate because a given flag may replace a value from the file; what is
    // judged is the value in effect.
    cfg = binder.Resolve(*loaded);
    if (auto st = cfg.Validate(); !st) return End(st.error().Message());
    // Refused here too, so that a check of the configuration refuses what
    // start-up would; the message never repeats the string.
    if (auto st = dbx::CheckDSN(cfg.database.control_dsn); !st) {
      return End(fmt::format("VYR_CONTROL_DB: {}", st.error().Message()));
    }
    // The effective user counts, so a start through sudo is refused as well. With the scope "user"
    // root passes.
    if (cfg.deployment.systemd_scope != "user" && ::geteuid() == 0) {
      return End("steerd runs as the deploy user, not root");
    }
  }
  if (check_config) {
    // An empty path skipped the whole block above, so nothing has been checked yet and
    // "configuration valid" must not be printed.
    if (config_path.empty()) return End("--check-config requires --config");
    WriteAll(stdout, "configuration valid\n");
    return std::unexpected(ExitStatus{0});
  }
  if (config_path.empty()) return End("--config is required");

  auto& dep = cfg.deployment;
  // The tenant wins when both are set: with apex_tenant "acme" and apex_branch "main", the branch
  // is cleared and start-up goes on.
  if (!dep.apex_tenant.empty() && !dep.apex_branch.empty()) {
    Logf("apex-tenant {} set; disabling apex-branch {} (the tenant owns {})",
         Quote(dep.apex_tenant), Quote(dep.apex_branch), dep.base_host);
    dep.apex_branch.clear();
  }
  if (cfg.edge.InternalIssuer() && TrimSpace(cfg.edge.binary).empty() &&
      dep.systemd_scope != "user") {
    LogLine(
        "edge: issuer=internal on a system-scope host; nothing will trust what the edge serves");
  }
  if (cfg.auth.mode == "off") {
    LogLine("auth.mode is off: every request runs as the development administrator");
  }
  return cfg;
}

int Main(const std::vector<std::string>& args) {
  std::expected<config::File, ExitStatus> cfg;
  try {
    cfg = Configure(args);
  } catch (const conf::DeclarationError& e) {
    // A faulty declaration is a defect of the program; say so and stop.
    LogLine(e.what());
    return kStartupFailed;
  }
  if (!cfg) return cfg.error().code;
  return Serve(std::move(*cfg));
}

}  // namespace steerd::cmd
