#pragma once

#include <string>

namespace steerd::inline core {

// Twelve random lower-case letters and digits: the unique part of a
// temporary file's name, made beside its target and renamed onto it.
std::string TempNameSuffix();

}  // namespace steerd::core
