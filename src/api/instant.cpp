/*
 * Turns stored milliseconds into an Instant and an Instant into RFC 3339 text, using integer
 * arithmetic alone. Both steps rest on FloorDiv, whose remainders are never negative for a
 * positive divisor, so moments before 1970 split correctly.
 */
#include "api/instant.h"

#include <fmt/format.h>

namespace steerd::api {
namespace {

// Plain division truncates toward zero; taking one off when a remainder is left and the signs
// differ rounds down: -1 by 1000 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Day 0 becomes 0000-03-01, which puts a leap day last in its year.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

Instant InstantFromMillis(int64_t millis) {
  Instant t;
  t.unix_seconds = FloorDiv(millis, 1000);
  // For -1 ms the second is -1 and 999 ms remain, so nanos is 999,000,000.
  t.nanos = static_cast<int32_t>((millis - t.unix_seconds * 1000) * 1'000'000);
  return t;
}

Result<std::string> FormatInstant(const Instant& t) {
  // Shifted before splitting, so the year check sees local time too.
  int64_t local = t.unix_seconds + int64_t{t.offset_minutes} * 60;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year < 0 || year > 9999) {
    return Fail(fmt::format("instant year {} outside of range [0,9999]", year));
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    int off = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

}  // namespace steerd::api
