#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::fleet {

inline constexpr std::string_view kRoleEdge = "edge";
inline constexpr std::string_view kRoleApp = "app";
inline constexpr std::string_view kRoleCollector = "collector";
inline constexpr std::string_view kRoleGrafana = "grafana";
inline constexpr std::string_view kRoleScratch = "scratch";
// Shorthand for edge, app, collector and grafana; stored as the word itself.
inline constexpr std::string_view kRoleAll = "all";

// Validates an operator's role list and gives its one stored form: the names
// lower-cased, first occurrence kept, sorted byte-wise and joined with ",".
// Refuses an empty list, an unknown name (an empty entry is unknown too) and
// a list that means both scratch and app, since a drill drops tenant
// databases by name on its scratch host.
Result<std::string> ParseRoles(const std::vector<std::string>& roles);

// The entries of a stored role list, each trimmed, empty ones dropped.
std::vector<std::string> SplitRoles(std::string_view stored);

// What a stored role list means, with "all" expanded. Entries are taken as
// they are, so only lists made by ParseRoles are meaningful.
std::set<std::string, std::less<>> ExpandRoles(std::string_view stored);

}  // namespace steerd::fleet
