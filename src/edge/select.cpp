#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/host_port.h"
#include "core/quote.h"
#include "core/text.h"
#include "edge/plan.h"

namespace steerd::edge {
namespace {

// A dotted IPv4 address or a bracketed IPv6 address, a colon and a decimal
// port. Host names are refused: the edge would resolve them on every
// request, and a tenant's upstream must not depend on name resolution.
bool IsConcreteIpPort(std::string_view target) {
  auto split = SplitHostPort(target);
  if (!split || split->port.empty()) return false;
  unsigned char addr[16];
  if (target.starts_with('[')) return inet_pton(AF_INET6, split->host.c_str(), addr) == 1;
  return inet_pton(AF_INET, split->host.c_str(), addr) == 1;
}

}  // namespace

Result<Selection> SelectRoutes(const EdgeControl& control,
                               const std::vector<db::TenantRoute>& routes) {
  std::vector<const db::TenantRoute*> sorted;
  sorted.reserve(routes.size());
  for (const auto& r : routes) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [](const db::TenantRoute* a, const db::TenantRoute* b) { return a->Host < b->Host; });

  // Views into the routes and the control settings, which outlive the set.
  std::unordered_set<std::string_view> taken;
  taken.reserve(routes.size() + 2);
  std::string_view control_host = TrimSpace(control.Host);
  if (!control_host.empty()) taken.emplace(control_host);
  std::string_view auth_host = TrimSpace(control.AuthHost);
  if (!auth_host.empty() && !taken.emplace(auth_host).second) {
    return Fail("auth host " + Quote(auth_host) + " collides with the control host");
  }
  std::unordered_set<std::string> reserved;
  for (const auto& h : control.ReservedHosts) {
    std::string name = ToLower(TrimSpace(h));
    if (!name.empty() && !taken.contains(name)) reserved.insert(std::move(name));
  }

  Selection out;
  out.Selected.reserve(routes.size());
  for (const db::TenantRoute* r : sorted) {
    if (r->Status != "active") continue;
    std::string_view host = TrimSpace(r->Host);
    std::string_view target = TrimSpace(r->UpstreamTarget);
    std::string reason;
    if (host.empty()) {
      reason = "empty host";
    } else if (target.empty()) {
      reason = "empty upstream target";
    } else if (!IsConcreteIpPort(target)) {
      reason = "target " + Quote(r->UpstreamTarget) + " is not a concrete IP:port";
    } else if (taken.contains(host)) {
      reason = "duplicate host";
    } else if (!reserved.empty() && reserved.contains(ToLower(host))) {
      reason = "host is a reserved platform name";
    }
    if (!reason.empty()) {
      out.Notes.push_back("route " + Quote(r->Host) + " skipped: " + reason);
      continue;
    }
    taken.emplace(host);
    out.Selected.push_back(*r);
  }
  return out;
}

}  // namespace steerd::edge
