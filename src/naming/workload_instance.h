#pragma once

#include <string>
#include <string_view>

namespace steerd::naming {

// The instance name under which the workload runtime names a tenant's units,
// directories and blob store: the slug lower-cased (Unicode), every rune
// outside a-z and 0-9 (and every byte of invalid UTF-8) turned into one "-",
// "-" trimmed at both ends, "x" when nothing is left. A name of 24 characters
// or more becomes its first 14 (trailing "-" trimmed), "-", and the first 8
// hex digits of the SHA-256 of the slug as given, so it stays within 23.
std::string WorkloadInstance(std::string_view slug);

}  // namespace steerd::naming
