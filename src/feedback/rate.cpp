/*
 * Holds under one mutex a queue of accepted times per tenant, oldest first; a refused call adds
 * nothing.
 */
#include "feedback/rate.h"

namespace steerd::feedback {

bool RateLimit::Allow(const std::string& tenant_id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto& seen = seen_[tenant_id];
  while (!seen.empty() && seen.front() <= now - kWindow) seen.pop_front();
  if (seen.size() >= kReports) return false;
  seen.push_back(now);
  return true;
}

}  // namespace steerd::feedback
