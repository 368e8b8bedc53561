#include "dbx/dsn.h"

#include <libpq-fe.h>

#include <regex>

namespace steerd::dbx {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Quotes a value for the key=value form.
std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The parser's messages quote pieces of the connection string, which may be
// the password itself; only quoted single characters (a separator it looked
// for) are kept.
std::string WithoutQuotedText(std::string_view msg) {
  std::string out;
  for (size_t i = 0; i < msg.size(); ++i) {
    size_t close = msg[i] == '"' ? msg.find('"', i + 1) : std::string_view::npos;
    if (close == std::string_view::npos || close - i == 2) {
      out += msg[i];
      continue;
    }
    out += "\"...\"";
    i = close;
  }
  return out;
}

struct ParsedOptions {
  PQconninfoOption* opts = nullptr;
  ~ParsedOptions() {
    if (opts) PQconninfoFree(opts);
  }
};

Status Parse(std::string_view dsn, ParsedOptions& out) {
  char* err = nullptr;
  std::string text(dsn);
  out.opts = PQconninfoParse(text.c_str(), &err);
  if (out.opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Fail("invalid connection string: " + WithoutQuotedText(msg));
  }
  return {};
}

}  // namespace

Status CheckDSN(std::string_view dsn) {
  ParsedOptions parsed;
  return Parse(dsn, parsed);
}

std::string MaskPassword(std::string_view dsn) {
  std::string s(dsn);
  // URI form: scheme://user:password@host
  static const std::regex uri_pw(R"(^(postgres(?:ql)?://[^:/@?#]*:)([^@/?#]*)(@))",
                                 std::regex::icase);
  s = std::regex_replace(s, uri_pw, "$1" + std::string(kMask) + "$3");
  // URI query parameter password=...
  static const std::regex query_pw(R"(([?&]password=)[^&#]*)", std::regex::icase);
  s = std::regex_replace(s, query_pw, "$1" + std::string(kMask));
  // key=value form: password = 'quoted \' value' or password=bare
  static const std::regex kv_pw(R"((^|\s)(password\s*=\s*)('(?:[^'\\]|\\.)*'|\S*))",
                                std::regex::icase);
  s = std::regex_replace(s, kv_pw, "$1$2" + std::string(kMask));
  return s;
}

Result<std::string> WithDatabase(std::string_view dsn, std::string_view database) {
  ParsedOptions parsed;
  if (auto st = Parse(dsn, parsed); !st) return Fail(st.error());
  std::string out;
  for (PQconninfoOption* o = parsed.opts; o->keyword != nullptr; ++o) {
    std::string_view key = o->keyword;
    if (key == "dbname" || o->val == nullptr) continue;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += QuoteValue(o->val);
  }
  if (!out.empty()) out += ' ';
  out += "dbname=" + QuoteValue(database);
  return out;
}

Result<std::string> DatabaseName(std::string_view dsn) {
  ParsedOptions parsed;
  if (auto st = Parse(dsn, parsed); !st) return Fail(st.error());
  for (PQconninfoOption* o = parsed.opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "dbname" && o->val) return std::string(o->val);
  }
  return std::string();
}

}  // namespace steerd::dbx
