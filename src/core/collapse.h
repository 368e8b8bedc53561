#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace steerd::inline core {

// Where the collapsers read the time; tests inject a fake one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What a collapser decided for one observation: the line to log, if any.
struct CollapsedLine {
  std::string line;
  bool log = false;
};

namespace collapse_internal {

// One stream of repeated messages. A stream with count 0 is idle.
struct Stream {
  std::string last;
  std::chrono::system_clock::time_point since;
  std::chrono::system_clock::time_point last_logged;
  int64_t count = 0;
  std::chrono::system_clock::time_point last_seen;
};

}  // namespace collapse_internal

// Collapses one stream of failures: the first failure is logged at once, a
// repeat of the same text is logged at most once an hour with its count and
// span, and the first success after failures logs one recovery line.
class RepeatCollapse {
 public:
  // An empty clock means the system clock.
  explicit RepeatCollapse(WallClock now = {});

  // Observes one outcome: an error (null for a success).
  CollapsedLine Observe(const Error* err);
  CollapsedLine Observe(const Status& status) {
    return Observe(status ? nullptr : &status.error());
  }

 private:
  WallClock now_;
  std::mutex mu_;
  collapse_internal::Stream stream_;
};

// Collapses many message streams told apart by key, for decision lines that
// repeat on every poll. Holds at most max_keys streams and forgets a stream
// idle for an hour.
class KeyedRepeatCollapse {
 public:
  static constexpr int kDefaultMaxKeys = 512;

  // An empty clock means the system clock; max_keys 0 or below means 512.
  explicit KeyedRepeatCollapse(WallClock now = {}, int max_keys = 0);

  // The message is logged the first time, then at most once an hour while
  // it repeats unchanged for the key.
  CollapsedLine Observe(std::string_view key, std::string_view message);

  // Always logs the message and restarts the key's stream with it, so an
  // Observe of the same message within the hour stays silent.
  CollapsedLine Always(std::string_view key, std::string_view message);

  // Streams held right now.
  size_t Size();

 private:
  collapse_internal::Stream& StreamFor(const std::string& key,
                                       std::chrono::system_clock::time_point t);

  WallClock now_;
  int max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, collapse_internal::Stream> streams_;
};

}  // namespace steerd::core
