#pragma once

// At most ten accepted reports per tenant in any sliding hour, counted in
// memory by this process alone.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace steerd::feedback {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReports = 10;
  static constexpr auto kWindow = std::chrono::hours(1);

  // Takes a slot for the tenant at now, or refuses.
  bool Allow(const std::string& tenant_id, Clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>> seen_;
};

}  // namespace steerd::feedback
