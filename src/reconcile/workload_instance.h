#pragma once

#include <string>
#include <string_view>

namespace steerd::reconcile {

// The text lower-cased (Unicode), rune by rune: a rune whose lower case is in
// a-z or 0-9 becomes that character, every other rune and every byte of
// invalid UTF-8 becomes one "-". Slug rules build on it.
std::string FoldSlugRunes(std::string_view text);

// The instance name under which the workload runtime names a tenant's units,
// directories and blob store: the slug lower-cased (Unicode), every rune
// outside a-z and 0-9 (and every byte of invalid UTF-8) turned into one "-",
// "-" trimmed at both ends, "x" when nothing is left. A name of 24 characters
// or more becomes its first 14 (trailing "-" trimmed), "-", and the first 8
// hex digits of the SHA-256 of the slug as given, so it stays within 23.
std::string WorkloadInstance(std::string_view slug);

}  // namespace steerd::reconcile
