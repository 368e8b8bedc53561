/*
 * Judges from a few timestamps whether requests are stuck waiting for handlers. The setters record
 * when each handler began its request and since when the longest waits have run, and Stalled
 * compares these with the present under the same mutex.
 */
#include "http/load.h"

#include <fmt/core.h>

#include <algorithm>

namespace steerd::http {

std::optional<std::string> HandlerLoad::Stalled(std::chrono::milliseconds after) const {
  const auto now = Clock::now();
  auto seconds = [&](Clock::time_point since) {
    return std::chrono::duration<double>(now - since).count();
  };
  std::lock_guard lock(mu_);
  auto oldest = oldest_wait_;
  // The earlier of the two waits decides, and either may be absent.
  if (oldest_turn_wait_ && (!oldest || *oldest_turn_wait_ < *oldest)) oldest = oldest_turn_wait_;
  if (oldest && now - *oldest >= after) {
    return fmt::format("http: a request has waited {:.1f} s for a handler ({} handlers)",
                       seconds(*oldest), busy_since_.size());
  }
  if (busy_since_.empty()) return std::nullopt;
  Clock::time_point latest = Clock::time_point::min();
  for (const auto& since : busy_since_) {
    // One free handler is enough to report no stall here.
    if (!since) return std::nullopt;
    latest = std::max(latest, *since);
  }
  // The most recent start decides: with handlers busy for 5 s, 3 s and 0.4 s and a limit of 1 s,
  // nothing is reported.
  if (now - latest < after) return std::nullopt;
  return fmt::format("http: every handler ({}) has been busy for {:.1f} s", busy_since_.size(),
                     seconds(latest));
}

void HandlerLoad::SetHandlers(int count) {
  std::lock_guard lock(mu_);
  // Marks every handler free, dropping earlier start times; a negative count gives none.
  busy_since_.assign(static_cast<size_t>(std::max(count, 0)), std::nullopt);
}

void HandlerLoad::Started(int handler) {
  std::lock_guard lock(mu_);
  if (handler >= 0 && static_cast<size_t>(handler) < busy_since_.size()) {
    busy_since_[static_cast<size_t>(handler)] = Clock::now();
  }
}

void HandlerLoad::Finished(int handler) {
  std::lock_guard lock(mu_);
  if (handler >= 0 && static_cast<size_t>(handler) < busy_since_.size()) {
    busy_since_[static_cast<size_t>(handler)].reset();
  }
}

void HandlerLoad::SetOldestWait(std::optional<Clock::time_point> since) {
  std::lock_guard lock(mu_);
  oldest_wait_ = since;
}

void HandlerLoad::SetOldestTurnWait(std::optional<Clock::time_point> since) {
  std::lock_guard lock(mu_);
  oldest_turn_wait_ = since;
}

}  // namespace steerd::http
