#include "tenantdb/dsn.h"

#include <optional>

#include "core/percent.h"
#include "core/text.h"
#include "dbx/dsn.h"
#include "dbx/url.h"

namespace steerd::tenantdb {
namespace {

// The URL's parts, or nullopt when the text is no URL or holds a control
// character.
std::optional<dbx::URLParts> SplitURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return dbx::SplitURL(text);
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
  return AdminEndpoint{std::string(u->host), QueryValue(u->query, "sslmode")};
}

Result<std::string> AdminDSNFor(std::string_view admin_dsn, std::string_view database) {
  std::string_view text = TrimSpace(admin_dsn);
  if (auto u = SplitURL(text)) {
    // Everything before the path, as written.
    const std::string_view head = text.substr(0, u->path.data() - text.data());
    return std::string(head) + "/" + std::string(database) + std::string(u->tail);
  }
  if (text.find("://") != std::string_view::npos) {
    return Fail("parse tenant admin DSN: not a valid URL");
  }
  return dbx::WithDatabase(text, database);
}

}  // namespace steerd::tenantdb
