#include "tenantdb/dsn.h"

#include <cctype>
#include <optional>

#include "core/percent.h"
#include "core/text.h"
#include "dbx/dsn.h"

namespace steerd::tenantdb {
namespace {

// A URL split as written: everything before the path, the path, and what
// follows it (query and fragment, with their leading "?" or "#").
struct URLParts {
  std::string head;  // scheme "://" authority
  std::string host;  // the authority without user information
  std::string path;
  std::string query;  // without "?" and fragment
  std::string tail;   // "?query#fragment" as written
};

std::optional<URLParts> SplitURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = text[i];
    if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) {
      return std::nullopt;
    }
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  size_t auth_begin = sep + 3;
  size_t auth_end = text.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  u.head = std::string(text.substr(0, auth_end));
  std::string_view authority = text.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  u.host = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
  size_t path_end = text.find_first_of("?#", auth_end);
  if (path_end == std::string_view::npos) path_end = text.size();
  u.path = std::string(text.substr(auth_end, path_end - auth_end));
  u.tail = std::string(text.substr(path_end));
  if (!u.tail.empty() && u.tail[0] == '?') u.query = u.tail.substr(1, u.tail.find('#') - 1);
  return u;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (PercentDecodeLenient(pair.substr(0, eq), PlusAs::kSpace) == key) {
      return eq == std::string_view::npos
                 ? ""
                 : PercentDecodeLenient(pair.substr(eq + 1), PlusAs::kSpace);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

std::string ConnectionURL(std::string_view user, std::string_view password, std::string_view host,
                          std::string_view database, std::string_view sslmode) {
  return "postgres://" + PercentEncode(user) + ":" + PercentEncode(password) + "@" +
         std::string(host) + "/" + std::string(database) + "?sslmode=" + PercentEncode(sslmode);
}

AdminEndpoint EndpointOf(std::string_view admin_dsn) {
  auto u = SplitURL(TrimSpace(admin_dsn));
  if (!u) return {};
  return AdminEndpoint{u->host, QueryValue(u->query, "sslmode")};
}

Result<std::string> AdminDSNFor(std::string_view admin_dsn, std::string_view database) {
  std::string_view text = TrimSpace(admin_dsn);
  if (auto u = SplitURL(text)) return u->head + "/" + std::string(database) + u->tail;
  if (text.find("://") != std::string_view::npos) {
    return Fail("parse tenant admin DSN: not a valid URL");
  }
  return dbx::WithDatabase(text, database);
}

}  // namespace steerd::tenantdb
