#include "reconcile/redact.h"

#include "core/text.h"
#include "core/utf8.h"

namespace steerd::reconcile {

namespace {

// Both passes scan the text once, left to right: failure texts can hold
// tokens of any length, which a backtracking matcher pays for in stack.

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSchemeChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

// Drops the user information ("user:password@") after each "scheme://".
std::string DropUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    size_t start = at;
    while (start > copied && IsSchemeChar(text[start - 1])) --start;
    while (start < at && !IsAlpha(text[start])) ++start;
    size_t authority = at + 3;
    at = authority;
    if (start == authority - 3) continue;  // no scheme before "://"
    size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '@' && text[end] != '?' &&
           text[end] != '#' && !IsSpace(text[end])) {
      ++end;
    }
    if (end >= text.size() || text[end] != '@') continue;
    out.append(text.substr(copied, authority - copied));
    copied = at = end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool StartsWithPassword(std::string_view s) {
  static constexpr std::string_view kWord = "password";
  if (s.size() < kWord.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// Replaces the value after each "password=" (either side of "=" may hold
// blanks; a value is a quoted string with backslash escapes, or a run up to
// a blank or one of &#'";,) by "xxxxx".
std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!StartsWithPassword(text.substr(i))) {
      ++i;
      continue;
    }
    size_t j = i + 8;
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') {
      ++i;
      continue;
    }
    ++j;
    while (j < text.size() && IsSpace(text[j])) ++j;
    size_t value_end = j;
    if (j < text.size() && text[j] == '\'') {
      size_t k = j + 1;
      while (k < text.size() && text[k] != '\'')
        k += (text[k] == '\\' && k + 1 < text.size()) ? 2 : 1;
      // Without its closing quote the value is empty, as a bare value cannot
      // start with a quote.
      if (k < text.size()) value_end = k + 1;
    } else {
      static constexpr std::string_view kStops = "&#'\";,";
      while (value_end < text.size() && !IsSpace(text[value_end]) &&
             kStops.find(text[value_end]) == std::string_view::npos) {
        ++value_end;
      }
    }
    out.append(text.substr(copied, j - copied));
    out.append("xxxxx");
    copied = i = value_end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string StripSecrets(std::string_view text) { return MaskPasswords(DropUserInfo(text)); }

std::optional<std::string> ShownFailure(const Error& err) {
  // Failures quote peers and programs, whose bytes the row takes only as
  // valid UTF-8.
  return NonEmpty(ValidUtf8(StripSecrets(err.Message())));
}

Error StripSecrets(const Error& err) {
  std::string stripped = StripSecrets(err.Message());
  if (stripped == err.Message()) return err;
  return err.SqlState().empty() ? Error(stripped) : Error::Db(stripped, err.SqlState());
}

}  // namespace steerd::reconcile
