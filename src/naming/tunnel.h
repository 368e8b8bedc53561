#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::tenant {

// The lowest free address prefix+N, N from 1 to 254, that is not among the
// used ones (each trimmed of white space; empty entries ignored). The prefix
// ends in "." ("10.79.1."). Fails with "no free address left in <prefix>0/24"
// when all 254 are taken. Nothing is reserved or locked: callers serialise
// themselves.
Result<std::string> AllocateTunnelIP(std::string_view prefix, const std::vector<std::string>& used);

}  // namespace steerd::tenant
