/*
 * Reads an RFC 3339 text from left to right into an instant, giving nothing as soon as a part does
 * not fit: the fields at fixed positions, an optional fraction, then the offset, after which the
 * text must end.
 */
#include "backup/rfc3339.h"

namespace steerd::backup {
namespace {

// Gives -1 for a text that ends too early or any non-digit, so a caller tests for a negative
// value.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  // The digits of the seconds were found, so s has at least 19 characters and these positions
  // exist.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // Second 60 is a leap second; the sum below carries 23:59:60 into 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                           std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  size_t at = 19;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    at++;
    int64_t scale = 100'000'000;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // ".25" adds 200,000,000 and 50,000,000 ns; from the tenth digit on scale is 0 and digits
      // add nothing.
      frac += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      at++;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[at] == 'Z' || s[at] == 'z') {
    at++;
  } else if (s[at] == '+' || s[at] == '-') {
    const int oh = Digits(s, at + 1, 2), om = Digits(s, at + 4, 2);
    if (oh < 0 || om < 0 || s[at + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = minutes(oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // 12:00+02:00 is 10:00 UTC, hence the minus.
  const auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace steerd::backup
