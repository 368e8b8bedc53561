#pragma once

#include <string>

#include "core/error.h"

namespace steerd::api {

// The API's contract document (OpenAPI 3.0.3), carried inside the program in
// compressed form. Not served and not consulted by any request.

// Decompresses the carried document; fails with "error decompressing spec:
// <cause>".
Result<std::string> DecodeContract();

// The document, decompressed once on first use and kept for the life of the
// process; a failure is kept the same way.
const Result<std::string>& Contract();

}  // namespace steerd::api
