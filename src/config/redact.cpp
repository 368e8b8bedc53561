#include <string>
#include <string_view>

#include "config/file.h"
#include "core/host_port.h"
#include "core/percent.h"
#include "dbx/url.h"

namespace steerd::config {
namespace {

constexpr char kUnparseable[] = "[unparseable dsn]";

}  // namespace

std::string RedactDSN(std::string_view dsn) {
  auto u = dbx::SplitURL(dsn);
  if (!u) return kUnparseable;
  std::string_view authority = u->host;
  // The host part, with its optional port, must read as a URL host.
  if (authority.empty() || !SplitHostOptionalPort(authority)) return kUnparseable;
  // A broken escape makes the whole URL unreadable.
  auto decoded = PercentDecode(u->path);
  if (!decoded) return kUnparseable;
  std::string_view path = *decoded;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string out(authority);
  if (!path.empty()) {
    out += '/';
    out += path;
  }
  return out;
}

}  // namespace steerd::config
