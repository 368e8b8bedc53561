#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace steerd::crypto {

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace steerd::crypto
