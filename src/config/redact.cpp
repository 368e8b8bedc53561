#include <cctype>
#include <string>
#include <string_view>

#include "config/file.h"
#include "core/percent.h"

namespace steerd::config {
namespace {

constexpr char kUnparseable[] = "[unparseable dsn]";

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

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
  size_t colon = dsn.find(':');
  if (colon == std::string_view::npos || !ValidScheme(dsn.substr(0, colon))) return kUnparseable;
  std::string_view rest = dsn.substr(colon + 1);
  if (!rest.starts_with("//")) return kUnparseable;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || !ValidHostPort(authority)) return kUnparseable;
  std::string_view raw_path = tail.substr(0, tail.find_first_of("?#"));
  // A broken escape makes the whole URL unreadable.
  auto decoded = PercentDecode(raw_path);
  if (!decoded) return kUnparseable;
  std::string path = std::move(*decoded);
  if (path.starts_with('/')) path.erase(0, 1);
  std::string out(authority);
  if (!path.empty()) out += "/" + path;
  return out;
}

}  // namespace steerd::config
