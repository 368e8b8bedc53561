/*
 * Cuts a connection URL into views without copying or decoding, so the text must outlive the
 * parts. The scheme is checked first; then the end of each part is where the search for the next
 * begins.
 */
#include "dbx/url.h"

namespace steerd::dbx {
namespace {

bool ValidScheme(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> SplitURL(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon)) ||
      !text.substr(colon + 1).starts_with("//")) {
    return std::nullopt;
  }
  URLParts u;
  u.scheme = text.substr(0, colon);
  const size_t auth_begin = colon + 3;
  size_t auth_end = text.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  u.authority = text.substr(auth_begin, auth_end - auth_begin);
  // Searching from the right lets a password hold a raw "@": "u:p@q@h" gives host "h".
  const size_t at = u.authority.rfind('@');
  u.host = at == std::string_view::npos ? u.authority : u.authority.substr(at + 1);
  size_t path_end = text.find_first_of("?#", auth_end);
  if (path_end == std::string_view::npos) path_end = text.size();
  u.path = text.substr(auth_end, path_end - auth_end);
  u.tail = text.substr(path_end);
  // For "?a=1#f" the "#" is at 4, so the length is 3 and the query "a=1". Without a "#", npos - 1
  // still exceeds the tail's length, and substr takes the rest.
  if (u.tail.starts_with('?')) u.query = u.tail.substr(1, u.tail.find('#') - 1);
  return u;
}

}  // namespace steerd::dbx
