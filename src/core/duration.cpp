/*
 * Converts durations between text and a count of nanoseconds, and rounds them to seconds. Parsing
 * reads number and unit pairs from left to right and adds them up as an unsigned magnitude,
 * applying the sign only at the end. Formatting also works on the magnitude, but fills a buffer
 * from its end towards its start, because digits come out lowest first.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/quote.h"

namespace steerd::inline core {
namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;

uint64_t UnitScale(std::string_view unit) {
  if (unit == "ns") return kNs;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kUs;
  if (unit == "ms") return kMs;
  if (unit == "s") return kSec;
  if (unit == "m") return kMin;
  if (unit == "h") return kHour;
  // Zero marks an unknown unit; ParseDuration must test for it before it divides by the scale.
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes v/10^prec with the fraction's trailing zeros dropped, right to left
// into buf ending at w; returns the new start.
int FormatFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Stays false through the trailing zeros. For 1500 with prec 3 the digits come as 0, 0, 5, so
  // only "5" and the point are written and 1 is left as the rest.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too; any other number without a unit
  // fails below.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Checked before multiplying: up to this bound, whole * 10 + 9 still fits in 64 bits.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    if (overflow) return invalid();
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && IsDigit(s[j])) {
        // Digits beyond what 64 bits hold are read but ignored, and frac_scale stops with them, so
        // a very long fraction loses precision instead of failing.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          frac_scale *= 10;
        }
        j++;
      }
      had_frac = j > 0;
      s.remove_prefix(j);
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" pass, ".s" does
    // not.
    if (!had_whole && !had_frac) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, u);
    uint64_t scale = UnitScale(unit);
    if (scale == 0) {
      return Fail("time: unknown unit " + Quote(std::string(unit)) + " in duration " + Quote(orig));
    }
    s.remove_prefix(u);
    // The bound is 2^63, one more than the largest int64, because the most negative duration has
    // that magnitude.
    if (whole > (uint64_t{1} << 63) / scale) return invalid();
    uint64_t v = whole * scale;
    if (frac > 0) {
      // For "1.5h", frac is 5 and frac_scale 10, which adds 1800 seconds to the 3600 of the whole
      // part. What is left below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(scale) / frac_scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return invalid();
  }
  // Subtracting 1 before the cast and again after negating reaches the int64 minimum without
  // signed overflow. A total of 0 also comes out as 0.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating n + 1 avoids overflow at the int64 minimum, which has no positive counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < kSec) {
    if (u == 0) return "0s";
    int prec = 0;
    // Below one second the unit is ns, µs or ms.
    buf[--w] = 's';
    w--;
    if (u < kUs) {
      buf[w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest = 0;
    w = FormatFrac(buf, w, u, prec, &rest);
    w = FormatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest = 0;
    // 90.5s leaves ".5" in the buffer and 90 in rest, which then splits into 30 seconds and 1
    // minute: "1m30.5s".
    w = FormatFrac(buf, w, u, 9, &rest);
    u = rest;
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

Duration RoundToSecond(Duration d) {
  const int64_t s = static_cast<int64_t>(kSec);
  int64_t n = d.count();
  int64_t q = n / s;
  int64_t r = n % s;
  // The remainder has the sign of n, so at most one of the two tests applies: 1.5s becomes 2s and
  // -1.5s becomes -2s.
  if (r >= s / 2) q++;
  if (r <= -s / 2) q--;
  return Duration(q * s);
}

}  // namespace steerd::core
