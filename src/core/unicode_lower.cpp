/*
 * Lower-cases UTF-8 text one code point at a time. ToLowerUnicode decodes a rune, LowerRune looks
 * it up by binary search in a table of runs, and AppendRune encodes the result again. The output
 * can differ in length from the input, as a mapped rune may need another number of bytes.
 */
#include "core/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/utf8.h"

namespace steerd::inline core {
namespace {

// Covers first to last inclusive, but only every step-th code point is mapped. With first 0x100,
// step 2 and offset 1, 0x102 becomes 0x103 while 0x103 stays.
struct Run {
  char32_t first;
  char32_t last;
  int32_t offset;
  int32_t step;
};

constexpr Run kRuns[] = {
#include "core/unicode_lower_table.inc"
};

// Checks no range, so r must be a valid code point. 0xE9 gives the bytes 0xC3 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

char32_t LowerRune(char32_t rune) {
  static_assert(std::is_sorted(std::begin(kRuns), std::end(kRuns),
                               [](const Run& a, const Run& b) { return a.last < b.first; }));
  // The first run that does not end before the rune.
  const Run* run = std::lower_bound(std::begin(kRuns), std::end(kRuns), rune,
                                    [](const Run& r, char32_t c) { return r.last < c; });
  // A rune in a gap between runs finds the next run, which starts after it.
  if (run == std::end(kRuns) || rune < run->first) return rune;
  if ((rune - run->first) % static_cast<char32_t>(run->step) != 0) return rune;
  return static_cast<char32_t>(static_cast<int32_t>(rune) + run->offset);
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t rune = 0;
    const size_t n = DecodeRune(text, rune);
    if (n == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    AppendRune(out, LowerRune(rune));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace steerd::core
