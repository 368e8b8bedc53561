#include "core/json_text.h"

#include <array>

#include "core/hex.h"
#include "core/quote.h"
#include "core/utf8.h"

namespace steerd::inline core {
namespace {

// The bytes that need no escape, by HtmlEscape: printable ASCII but the quote
// and the backslash, and but "<", ">" and "&" where browsers read the text.
constexpr std::array<std::array<bool, 256>, 2> kPlain = [] {
  std::array<std::array<bool, 256>, 2> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    bool plain = c != '"' && c != '\\';
    table[static_cast<int>(HtmlEscape::kYes)][c] = plain && c != '<' && c != '>' && c != '&';
    table[static_cast<int>(HtmlEscape::kNo)][c] = plain;
  }
  return table;
}();

// The end of the run of bytes needing no escape that starts at i.
size_t PlainRunEnd(std::string_view s, size_t i, HtmlEscape html) {
  const std::array<bool, 256>& plain = kPlain[static_cast<int>(html)];
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, HtmlEscape html) {
  // Runs of printable ASCII that need no escape are copied whole: they are
  // nearly all of every text, and large documents are mostly text.
  size_t i = PlainRunEnd(s, 0, html);
  if (i == s.size()) {
    // The whole text, as most are: quoted in one step.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* dst = out.data() + at;
    dst[0] = '"';
    s.copy(dst + 1, s.size());
    dst[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  out.append(s.data(), i);
  while (i < s.size()) {
    size_t run = PlainRunEnd(s, i, html);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = RuneLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in some script parsers.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    if (std::string_view e = ShortEscape(c); !e.empty()) {
      out += e;
      ++i;
      continue;
    }
    switch (c) {
      case '<':
      case '>':
      case '&':
        if (html == HtmlEscape::kNo) {
          out.push_back(static_cast<char>(c));
          break;
        }
        out += "\\u00";
        AppendHexByte(out, c);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          AppendHexByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace steerd::inline core
