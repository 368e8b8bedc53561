#pragma once

#include <string>
#include <string_view>

namespace steerd::fleet {

// The script that stops a node's role units when it is offboarded, as one
// shell command line for the node's login shell. It only stops units: nothing
// is disabled or removed. It fails only on a host without systemctl.
std::string TeardownCommand(std::string_view stored_roles);

}  // namespace steerd::fleet
