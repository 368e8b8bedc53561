#pragma once

// The MCP gateway's database without a server: the gateway role is one per
// PostgreSQL server, so only the tenant database manager's own tests touch
// the real one.

#include <mutex>
#include <string>
#include <vector>

#include "runtime/mcp/service.h"

namespace steerd::testing {

class FakeMCPDatabase final : public runtime::mcp::MCPDatabaseManager {
 public:
  Result<std::string> EnsureMCPDatabase(const Context&, const std::string& password) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ensure");
    if (password.empty()) return Fail("MCP database password is empty");
    return "postgres://vyr_mcp:" + password + "@127.0.0.1:5432/vyr_mcp";
  }
  Status ResetMCPDatabase(const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("reset");
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace steerd::testing
