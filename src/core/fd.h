#pragma once

#include <expected>
#include <string>

namespace steerd::inline core {

// Reads an open descriptor to its end, retrying interrupted reads; on a
// failed read, the errno it left. The descriptor stays open.
std::expected<std::string, int> ReadToEnd(int fd);

}  // namespace steerd::core
