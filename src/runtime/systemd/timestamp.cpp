/*
 * Reads the timestamps systemd prints into system_clock instants. The "@" seconds form is tried
 * first, then the calendar form. The small readers eat their input from the front of a shared
 * view, so each field check starts where the last one stopped, and a mismatch refuses the text
 * instead of yielding a partial time.
 */
#include "runtime/systemd/timestamp.h"

#include <charconv>
#include <optional>

#include "core/quote.h"
#include "core/text.h"

namespace steerd::runtime::systemd {
namespace {

// Exactly n decimal digits at the front of s, consumed.
std::optional<int> Digits(std::string_view& s, size_t n) {
  // On failure the view stays untouched, since the prefix is removed only after all n digits have
  // passed.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

std::optional<Instant> UnixSeconds(std::string_view s) {
  if (!Take(s, '@') || s.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  // The number must run to the end of the text: "@12x" is refused, while "@-5" is five seconds
  // before the epoch.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return Instant(std::chrono::seconds(seconds));
}

// "YYYY-MM-DD HH:MM:SS" then nothing, " UTC" or " +HHMM"/" -HHMM".
std::optional<Instant> CalendarTime(std::string_view s) {
  using namespace std::chrono;
  auto y = Digits(s, 4);
  if (!y || !Take(s, '-')) return std::nullopt;
  auto mo = Digits(s, 2);
  if (!mo || !Take(s, '-')) return std::nullopt;
  auto d = Digits(s, 2);
  if (!d || !Take(s, ' ')) return std::nullopt;
  auto h = Digits(s, 2);
  if (!h || !Take(s, ':')) return std::nullopt;
  auto mi = Digits(s, 2);
  if (!mi || !Take(s, ':')) return std::nullopt;
  auto sec = Digits(s, 2);
  if (!sec) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // A leap second passes: 23:59:60 adds up to 00:00:00 of the next day. date.ok() refuses days
  // such as 30 February.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  seconds offset{0};
  if (!s.empty()) {
    if (!Take(s, ' ')) return std::nullopt;
    if (s != "UTC") {
      const bool east = s.starts_with('+');
      if (!east && !s.starts_with('-')) return std::nullopt;
      s.remove_prefix(1);
      auto oh = Digits(s, 2);
      auto om = Digits(s, 2);
      // The offset must be four bare digits and end the text, so "+02:00" fails at the colon.
      if (!oh || !om || !s.empty() || *om > 59) return std::nullopt;
      offset = hours(*oh) + minutes(*om);
      if (!east) offset = -offset;
    }
  }
  // Local time runs ahead of UTC east of it, so the offset is subtracted: 12:00:00 +0200 gives
  // 10:00:00 UTC, and 12:00:00 -0200 gives 14:00:00.
  return Instant(sys_days(date)) + hours(*h) + minutes(*mi) + seconds(*sec) - offset;
}

}  // namespace

Result<Instant> ParseSystemdTimestamp(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail("empty timestamp");
  if (auto unix = UnixSeconds(text)) return *unix;
  // systemd's weekday comes first.
  if (auto space = text.find(' '); space != std::string_view::npos) {
    text.remove_prefix(space + 1);
  }
  if (auto at = CalendarTime(text)) return *at;
  return Fail("unrecognised timestamp " + Quote(text));
}

}  // namespace steerd::runtime::systemd
