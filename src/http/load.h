#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace steerd::http {

// How a server's handler threads are doing, for whoever reports readiness.
// The server keeps it up to date; reading it never waits on a handler.
class HandlerLoad {
 public:
  using Clock = std::chrono::steady_clock;

  // How long requests may find every handler taken before that counts as a
  // stall rather than a burst.
  static constexpr std::chrono::milliseconds kStallAfter{1000};

  // Why requests cannot get a handler promptly: one has waited for a handler
  // for longer than `after` (a party under its own bound waiting that long
  // for its turn included: one waiting only for what its own party holds
  // does not count), or every handler has been on its request for longer
  // than that. Empty while handlers come free.
  std::optional<std::string> Stalled(std::chrono::milliseconds after = kStallAfter) const;

  // The server's side.
  void SetHandlers(int count);
  void Started(int handler);
  void Finished(int handler);
  // When the longest-waiting request began to wait; empty when none waits.
  void SetOldestWait(std::optional<Clock::time_point> since);
  // Since when the party waiting longest for its turn at a handler has
  // waited; empty when none waits so.
  void SetOldestTurnWait(std::optional<Clock::time_point> since);

 private:
  mutable std::mutex mu_;
  // Per handler thread: since when it runs its request; empty when free.
  std::vector<std::optional<Clock::time_point>> busy_since_;
  std::optional<Clock::time_point> oldest_wait_;
  std::optional<Clock::time_point> oldest_turn_wait_;
};

}  // namespace steerd::http
