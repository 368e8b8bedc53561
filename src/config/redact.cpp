#include <cctype>
#include <string>
#include <string_view>

#include "config/file.h"
#include "core/percent.h"
#include "dbx/url.h"

namespace steerd::config {
namespace {

constexpr char kUnparseable[] = "[unparseable dsn]";

// Whether the host part (with its optional port) reads as a URL host.
bool ValidHostPort(std::string_view host) {
  size_t port_at = std::string_view::npos;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port_at = close + 1;
    }
  } else {
    port_at = host.rfind(':');
  }
  if (port_at == std::string_view::npos) return true;
  for (char c : host.substr(port_at + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string RedactDSN(std::string_view dsn) {
  auto u = dbx::SplitURL(dsn);
  if (!u) return kUnparseable;
  std::string_view authority = u->host;
  if (authority.empty() || !ValidHostPort(authority)) return kUnparseable;
  // A broken escape makes the whole URL unreadable.
  auto decoded = PercentDecode(u->path);
  if (!decoded) return kUnparseable;
  std::string path = std::move(*decoded);
  if (path.starts_with('/')) path.erase(0, 1);
  std::string out(authority);
  if (!path.empty()) out += "/" + path;
  return out;
}

}  // namespace steerd::config
