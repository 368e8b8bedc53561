#include "tenantdb/statement_kind.h"

#include <vector>

namespace steerd::tenantdb {
namespace {

// A word of the statement in upper case, or a mark for anything else: a
// quoted name or string ("'"), "(" and ")" for nesting, other punctuation as
// itself. Only the words matter here; the rest is skipped whole so that its
// contents never count as words.
struct Token {
  std::string text;
  bool word = false;
};

bool WordStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool WordPart(unsigned char c) { return WordStart(c) || Digit(c) || c == '$'; }

std::string Upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The end of a quoted run that began at i with quote q, a doubled quote
// standing for itself; backslashes escape in E'' strings.
size_t QuotedEnd(std::string_view s, size_t i, char q, bool backslashes) {
  for (++i; i < s.size(); ++i) {
    if (backslashes && s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return s.size();
}

// A dollar-quoted string's end, or npos when "$" opens none.
size_t DollarEnd(std::string_view s, size_t i) {
  if (i + 1 < s.size() && Digit(static_cast<unsigned char>(s[i + 1]))) {
    return std::string_view::npos;  // a parameter such as $1
  }
  size_t j = i + 1;
  while (j < s.size() &&
         (WordStart(static_cast<unsigned char>(s[j])) || Digit(static_cast<unsigned char>(s[j])))) {
    ++j;
  }
  if (j >= s.size() || s[j] != '$') return std::string_view::npos;
  std::string_view tag = s.substr(i, j - i + 1);
  size_t close = s.find(tag, j + 1);
  return close == std::string_view::npos ? s.size() : close + tag.size();
}

// The statement's tokens up to max of them.
std::vector<Token> Tokens(std::string_view s, size_t max) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      i = s.find('\n', i);
      if (i == std::string_view::npos) i = s.size();
    } else if (s.substr(i, 2) == "/*") {
      int depth = 0;
      while (i < s.size()) {
        if (s.substr(i, 2) == "/*") {
          ++depth, i += 2;
        } else if (s.substr(i, 2) == "*/") {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && s[i + 1] == '\'') {
      i = QuotedEnd(s, i + 1, '\'', true);
      out.push_back({"'"});
    } else if (WordStart(c)) {
      size_t j = i;
      while (j < s.size() && WordPart(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Upper(s.substr(i, j - i)), true});
      i = j;
    } else if (c == '\'' || c == '"') {
      i = QuotedEnd(s, i, static_cast<char>(c), false);
      out.push_back({"'"});
    } else if (c == '$' && DollarEnd(s, i) != std::string_view::npos) {
      i = DollarEnd(s, i);
      out.push_back({"'"});
    } else {
      out.push_back({std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

bool Is(const std::vector<Token>& t, size_t i, std::string_view word) {
  return i < t.size() && t[i].word && t[i].text == word;
}

}  // namespace

std::optional<std::string> RoleOrDatabaseCommand(std::string_view sql) {
  // A GRANT names its object within its first few hundred tokens.
  const std::vector<Token> t = Tokens(sql, 512);
  if (Is(t, 0, "ALTER") || Is(t, 0, "CREATE") || Is(t, 0, "DROP")) {
    for (std::string_view object : {"ROLE", "USER", "GROUP", "DATABASE"}) {
      if (!Is(t, 1, object)) continue;
      // A user mapping belongs to a foreign server, not to a role.
      if (object == "USER" && Is(t, 2, "MAPPING")) return std::nullopt;
      return t[0].text + " " + std::string(object);
    }
    return std::nullopt;
  }
  if (!Is(t, 0, "GRANT") && !Is(t, 0, "REVOKE")) return std::nullopt;
  // "GRANT privileges ON object TO ..." against "GRANT role TO ...": the
  // first ON outside parentheses, before TO or FROM, tells them apart.
  int depth = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i].text == "(") ++depth;
    if (t[i].text == ")") --depth;
    if (depth != 0 || !t[i].word) continue;
    if (t[i].text == "ON") {
      if (Is(t, i + 1, "DATABASE")) return t[0].text + " ON DATABASE";
      return std::nullopt;
    }
    if (t[i].text == "TO" || t[i].text == "FROM") return t[0].text + " ROLE";
  }
  return std::nullopt;
}

}  // namespace steerd::tenantdb
