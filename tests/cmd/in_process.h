#pragma once

// The daemon's serving sequence run inside the test process, with its log
// captured.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/provider.h"
#include "cmd/steerd/entry.h"
#include "cmd/steerd/serve.h"
#include "config/file.h"
#include "core/log.h"
#include "support/cmd/substitutes.h"
#include "support/runtime/fake_mcp_database.h"

namespace steerd::testing {

// The process log, kept while the object lives.
class CapturedLog {
 public:
  CapturedLog() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line).push_back('\n');
    });
  }
  ~CapturedLog() { SetLogSink({}); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The serving sequence on a thread of its own until Stop.
// The daemon's own collaborators, the gateway's database aside: its role is
// one per server, which only the tenant database manager's tests may touch.
inline cmd::Collaborators NoGatewayDatabase() {
  cmd::Collaborators given;
  given.mcp_database = cmd::testing::Instead(std::make_shared<FakeMCPDatabase>());
  return given;
}

class InProcessDaemon {
 public:
  InProcessDaemon(config::File cfg, cmd::Collaborators collaborators,
                  broker::ProviderEndpoints providers = {}) {
    cmd::ServeOptions options;
    options.collaborators = std::move(collaborators);
    options.provider_endpoints = std::move(providers);
    options.wait_for_stop = [done = stop_.get_future().share()] { done.wait(); };
    served_ = std::async(std::launch::async, [cfg = std::move(cfg), options]() mutable {
      return cmd::Serve(std::move(cfg), std::move(options));
    });
  }
  ~InProcessDaemon() { (void)Stop(); }
  // The exit status of serving.
  int Stop() {
    if (!served_.valid()) return -1;
    stop_.set_value();
    return served_.get();
  }

 private:
  std::promise<void> stop_;
  std::future<int> served_;
};

// Polls until the check holds or the patience runs out.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::seconds patience = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

// The text after a marker up to the next blank.
inline std::string After(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  std::string rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find_first_of(" \n"));
}

// The configuration as the daemon resolves it from the file, with the given
// variables set (they stay set). The daemon refuses variables of its
// prefixes that it does not know (the test server's, a developer's own);
// they are hidden meanwhile and put back.
inline std::expected<config::File, cmd::ExitStatus> ResolveConfig(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (!name.starts_with("STEERD_") && !name.starts_with("VYR_") && !name.starts_with("OPENAI_")) {
      continue;
    }
    bool given = false;
    for (const auto& [n, v] : env) given = given || n == name;
    if (!given) kept.emplace_back(name, entry.substr(eq + 1));
  }
  for (const auto& [name, value] : kept) ::unsetenv(name.c_str());
  auto cfg = cmd::Configure({"--config", path});
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  return cfg;
}

// The variables the in-process walks give the daemon: the control database,
// the tenant cluster's administrator, the tenant database secret and the
// MCP gateway's secrets. UnsetWalkEnvironment removes them again.
inline constexpr const char* kWalkEnv[] = {"VYR_CONTROL_DB", "VYR_TENANT_PG_ADMIN_DSN",
                                           "VYR_TENANT_DB_SECRET", "VYR_MCP_DATABASE_PASSWORD",
                                           "VYR_MCP_ENCRYPTION_KEY"};
inline std::vector<std::pair<std::string, std::string>> WalkEnvironment(
    const std::string& control_dsn, const std::string& tenant_admin_dsn,
    const std::string& tenant_db_secret) {
  const std::string values[] = {control_dsn, tenant_admin_dsn, tenant_db_secret, "mcp-secret",
                                "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
  std::vector<std::pair<std::string, std::string>> env;
  for (size_t i = 0; i < std::size(kWalkEnv); ++i) env.emplace_back(kWalkEnv[i], values[i]);
  return env;
}
inline void UnsetWalkEnvironment() {
  for (const char* name : kWalkEnv) ::unsetenv(name);
}

}  // namespace steerd::testing
