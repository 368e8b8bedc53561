#pragma once

#include <string>
#include <utility>
#include <vector>

namespace steerd::reconcile::inline ports {

// Ordered key/value pairs handed to a tenant daemon's configuration.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

}  // namespace steerd::reconcile::inline ports
