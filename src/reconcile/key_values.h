#pragma once

#include <string>
#include <utility>
#include <vector>

namespace steerd::reconcile {

// Ordered key/value pairs handed to a tenant daemon's configuration.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

}  // namespace steerd::reconcile
