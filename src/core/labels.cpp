/*
 * Keeps the list of reserved host labels and builds host names from it. The list is sorted once
 * and then shared by the lookup, which searches it by halves, and by the host listing, which walks
 * it. Labels under test and base hosts are trimmed and lower-cased before use.
 */
#include "core/labels.h"

#include <algorithm>
#include <set>

#include "core/text.h"

namespace steerd::inline core {

const std::vector<std::string_view>& ReservedLabels() {
  // Built on the first call and kept for the life of the process; the views point at string
  // literals, so they stay valid.
  static const std::vector<std::string_view> labels = [] {
    std::vector<std::string_view> v = {
        "cp",     "auth", "mcp",  "grafana", "prometheus",   "logs",    "alerts", "metrics",
        "status", "code", "docs", "help",    "profile-sign", "mail",    "admin",  "api",
        "www",    "bak",  "dev",  "prod",    "pre-prod",     "staging",
    };
    // ReservedLabel's binary search depends on this order.
    std::sort(v.begin(), v.end());
    return v;
  }();
  return labels;
}

bool ReservedLabel(std::string_view label) {
  const std::string key = ToLower(TrimSpace(label));
  const auto& labels = ReservedLabels();
  return std::binary_search(labels.begin(), labels.end(), std::string_view(key));
}

std::string PlatformHost(std::string_view label, std::string_view base_host) {
  const std::string base = ToLower(TrimSpace(base_host));
  if (label.empty() || base.empty()) return {};
  std::string host(label);
  host += '.';
  host += base;
  return host;
}

std::vector<std::string> PlatformHosts(std::string_view base_host,
                                       const std::vector<std::string>& except) {
  const std::string base = ToLower(TrimSpace(base_host));
  std::vector<std::string> hosts;
  if (base.empty()) return hosts;
  // The transparent comparison lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> skip;
  for (const auto& label : except) skip.insert(ToLower(TrimSpace(label)));
  for (std::string_view label : ReservedLabels()) {
    if (!skip.contains(label)) hosts.push_back(PlatformHost(label, base));
  }
  // Label order need not be host order: "a" sorts before "a-b", but "a-b.x" sorts before "a.x", as
  // '-' precedes '.'.
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

}  // namespace steerd::core
