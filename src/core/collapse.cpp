/*
 * Thins out repeated log messages. Both collapsers take their mutex, read the clock once and pass
 * the message to ObserveStream, which updates a Stream and decides whether a line is due; they
 * then word that line themselves. RepeatCollapse keeps a single stream that a success resets,
 * while KeyedRepeatCollapse finds one per key through StreamFor, which also bounds the map.
 */
#include "core/collapse.h"

#include <fmt/core.h>

#include "core/duration.h"
#include "core/text.h"

namespace steerd::inline core {
namespace {

using collapse_internal::Stream;
using TimePoint = std::chrono::system_clock::time_point;

constexpr auto kRepeatEvery = std::chrono::hours(1);

struct Seen {
  bool emit;
  int64_t count;
  Duration span;
};

std::string Span(Duration d) { return FormatDuration(RoundToSecond(d)); }

TimePoint Now(const WallClock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

// The step both collapsers share. An idle stream (count 0) always starts a
// new run, so an empty message never counts from the zero time.
Seen ObserveStream(Stream& s, TimePoint t, std::string_view m) {
  s.last_seen = t;
  // Any change of text starts a new run, so the count and span cover only the latest wording.
  if (s.count > 0 && m == s.last) {
    s.count++;
    const Duration span = std::chrono::duration_cast<Duration>(t - s.since);
    // A silent repeat is still counted. With the same failure at 0:00, 0:10 and 1:00, the second
    // is held back and the third reports 3 occurrences over 1h0m0s.
    if (t - s.last_logged < kRepeatEvery) return {false, s.count, span};
    s.last_logged = t;
    return {true, s.count, span};
  }
  s.last = std::string(m);
  s.since = s.last_logged = t;
  s.count = 1;
  return {true, 1, Duration(0)};
}

}  // namespace

RepeatCollapse::RepeatCollapse(WallClock now) : now_(std::move(now)) {}

CollapsedLine RepeatCollapse::Observe(const Error* err) {
  std::lock_guard lock(mu_);
  const TimePoint t = Now(now_);
  if (err != nullptr) {
    // Repeats are compared by the flattened text, the same text that is logged.
    std::string m = FlattenLogValue(err->Message());
    const Seen seen = ObserveStream(stream_, t, m);
    if (!seen.emit) return {};
    if (seen.count == 1) return {std::move(m), true};
    return {fmt::format("{} (still failing after {} occurrences over {})", m, seen.count,
                        Span(seen.span)),
            true};
  }
  // A success with no failure before it says nothing, so steady success stays silent.
  if (stream_.count == 0) return {};
  std::string line = fmt::format("recovered after {} failures over {}; last error: {}",
                                 stream_.count, Span(t - stream_.since), stream_.last);
  // Count 0 makes the stream idle again, so the next failure is logged at once even if its text is
  // the same.
  stream_.last.clear();
  stream_.count = 0;
  return {std::move(line), true};
}

KeyedRepeatCollapse::KeyedRepeatCollapse(WallClock now, int max_keys)
    : now_(std::move(now)), max_keys_(max_keys > 0 ? max_keys : kDefaultMaxKeys) {}

// Returns the key's stream, making an idle one if needed. The caller must hold the mutex for as
// long as it uses the reference, since another call could erase the entry.
Stream& KeyedRepeatCollapse::StreamFor(const std::string& key, TimePoint t) {
  std::erase_if(streams_, [&](const auto& entry) {
    // The key being observed is spared, so a message seen again after two hours continues its run
    // instead of looking new.
    return entry.first != key && t - entry.second.last_seen >= kRepeatEvery;
  });
  if (auto it = streams_.find(key); it != streams_.end()) return it->second;
  // Makes room before inserting: at the limit, the stream seen longest ago goes first. The scan is
  // linear in the number of streams.
  while (streams_.size() >= static_cast<size_t>(max_keys_)) {
    auto oldest = streams_.begin();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    }
    streams_.erase(oldest);
  }
  return streams_[key];
}

CollapsedLine KeyedRepeatCollapse::Observe(std::string_view key, std::string_view message) {
  std::lock_guard lock(mu_);
  const TimePoint t = Now(now_);
  Stream& s = StreamFor(std::string(key), t);
  const Seen seen = ObserveStream(s, t, message);
  if (!seen.emit) return {};
  if (seen.count == 1) return {std::string(message), true};
  return {
      fmt::format("{} (unchanged, {} occurrences over {})", message, seen.count, Span(seen.span)),
      true};
}

CollapsedLine KeyedRepeatCollapse::Always(std::string_view key, std::string_view message) {
  std::lock_guard lock(mu_);
  const TimePoint t = Now(now_);
  Stream& s = StreamFor(std::string(key), t);
  // Resetting all three times and the count makes this message the first of a new run.
  s.last_seen = s.since = s.last_logged = t;
  s.last = std::string(message);
  s.count = 1;
  return {std::string(message), true};
}

size_t KeyedRepeatCollapse::Size() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace steerd::core
