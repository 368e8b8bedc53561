#include "core/json_text.h"

#include "core/hex.h"
#include "core/quote.h"
#include "core/utf8.h"

namespace steerd::inline core {

void AppendJsonString(std::string& out, std::string_view s, HtmlEscape html) {
  out.push_back('"');
  // Runs of printable ASCII that need no escape are copied whole: they are
  // nearly all of every text, and large documents are mostly text.
  auto plain = [html](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           (html == HtmlEscape::kNo || (c != '<' && c != '>' && c != '&'));
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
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
