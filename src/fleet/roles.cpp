/*
 * Turns role names into one comma-joined string and reads that string back. ParseRoles normalises
 * the names, joins them, then passes its own result through ExpandRoles to judge what the list
 * means. ExpandRoles builds on SplitRoles, so both readers agree on where entries begin and end.
 */
#include "fleet/roles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/quote.h"
#include "core/text.h"

namespace steerd::fleet {
namespace {

constexpr std::array kKnownRoles = {kRoleEdge,    kRoleApp,     kRoleCollector,
                                    kRoleGrafana, kRoleScratch, kRoleAll};

}  // namespace

Result<std::string> ParseRoles(const std::vector<std::string>& roles) {
  if (roles.empty()) return Fail("at least one role is required");
  std::vector<std::string> names;
  for (const auto& entry : roles) {
    std::string name = ToLower(TrimSpace(entry));
    if (std::find(kKnownRoles.begin(), kKnownRoles.end(), name) == kKnownRoles.end()) {
      return Fail(fmt::format("unknown role {}", Quote(name)));
    }
    // Compared after trimming and lower-casing, so " App", "edge", "app" ends as "app,edge".
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string joined = fmt::format("{}", fmt::join(names, ","));
  // The conflict is tested on the expanded set, so "all" with "scratch" is refused although "app"
  // was never written.
  auto expanded = ExpandRoles(joined);
  if (expanded.contains(kRoleScratch) && expanded.contains(kRoleApp)) {
    return Fail(fmt::format(
        "role {} may not be combined with {}: the drill drops tenant databases by name on the "
        "scratch host",
        Quote(kRoleScratch), Quote(kRoleApp)));
  }
  return joined;
}

std::vector<std::string> SplitRoles(std::string_view stored) {
  std::vector<std::string> out;
  size_t start = 0;
  // "<=" allows a last round at the very end: "app," yields "app", then an empty piece that is
  // dropped.
  while (start <= stored.size()) {
    size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    std::string_view piece = TrimSpace(stored.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::set<std::string, std::less<>> ExpandRoles(std::string_view stored) {
  std::set<std::string, std::less<>> out;
  for (auto& entry : SplitRoles(stored)) {
    if (entry == kRoleAll) {
      // scratch is left out of "all". The set merges repeats, so "all,app" still gives four roles.
      for (auto role : {kRoleEdge, kRoleApp, kRoleCollector, kRoleGrafana}) out.emplace(role);
    } else {
      out.insert(std::move(entry));
    }
  }
  return out;
}

}  // namespace steerd::fleet
