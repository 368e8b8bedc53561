#include "handlers/validate.h"

#include <algorithm>

#include "core/text.h"

namespace steerd::handlers {
namespace {

// The characters of an atom: letters, digits, the printable specials that
// need no quoting, and the bytes of non-ASCII characters.
bool IsAtomChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Atoms joined by single dots, none empty.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!IsAtomChar(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

// "[" printable text without brackets, backslashes or blanks "]".
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  return std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != '[' && c != ']' && c != '\\';
  });
}

}  // namespace

// A quoted local part is refused too: its address form would differ from the
// text as sent, so it is not a bare address.
std::optional<std::string> NormalizeEmail(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  const size_t at = s.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string_view local(s.data(), at);
  std::string_view domain(s.data() + at + 1, s.size() - at - 1);
  if (!IsDotAtom(local)) return std::nullopt;
  if (!IsDotAtom(domain) && !IsDomainLiteral(domain)) return std::nullopt;
  return s;
}

Page Paginate(std::optional<int32_t> limit, std::optional<int32_t> offset) {
  Page p;
  if (limit && *limit >= 1) p.limit = std::min<int32_t>(*limit, 500);
  if (offset && *offset >= 1) p.offset = *offset;
  return p;
}

}  // namespace steerd::handlers
