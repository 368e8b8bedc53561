#pragma once

// Stands in for the workload runner, the tenant database manager, the AI
// credential servicer and the backup service in a tenant's erasure: every
// call is recorded as "<step> <slug or id>", and one step can be made to fail.
// Erasures running at once may share one.

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "handlers/server.h"

namespace steerd::handlers::testing {

class EraseRecorder {
 public:
  // The hooks of every step, recording into this object, which must outlive
  // them.
  void Fill(Hooks& hooks) {
    hooks.StopTenant = [this](const Context&, const std::string& slug) {
      return Step("stop " + slug);
    };
    hooks.DropTenantDB = [this](const Context&, const std::string&, const std::string& slug) {
      return Step("drop " + slug);
    };
    hooks.PurgeStorage = [this](const Context&, const std::string& slug) {
      return Step("purge " + slug);
    };
    hooks.RevokeOpenAIKey = [this](const Context&, const std::string&, const std::string& slug,
                                   const std::string& kind) {
      return Step("revoke " + slug + " " + kind);
    };
    hooks.ForgetBackups = [this](const Context&, const std::string& tenant_id) {
      return Step("forget " + tenant_id);
    };
  }

  // The call whose record equals this text fails with "<text> failed".
  void FailAt(std::string call) {
    std::lock_guard lock(mu_);
    fail_at_ = std::move(call);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Status Step(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (call == fail_at_) return Fail(call + " failed");
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string fail_at_;
};

}  // namespace steerd::handlers::testing
