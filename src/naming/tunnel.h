#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::naming {

// The nodes' mesh (wg0): every node holds one address of 10.79.0.0/24.
inline constexpr std::string_view kMeshPrefix = "10.79.0.";

// Self-hosted tenants' tunnel (wg1) to the edge: 10.79.1.1 is the edge
// node's own end, tenants get .2 to .254, the lowest free one first.
inline constexpr std::string_view kTenantTunnelPrefix = "10.79.1.";
inline constexpr std::string_view kTenantTunnelSubnet = "10.79.1.0/24";
inline constexpr std::string_view kTenantTunnelEdgeAddress = "10.79.1.1";

// The lowest free address prefix+N, N from 1 to 254, that is not among the
// used ones (each trimmed of white space; empty entries ignored). The prefix
// ends in "." ("10.79.1."). Fails with "no free address left in <prefix>0/24"
// when all 254 are taken. Nothing is reserved or locked: callers serialise
// themselves.
Result<std::string> AllocateTunnelIP(std::string_view prefix, const std::vector<std::string>& used);

}  // namespace steerd::naming
