#pragma once

// The edge's own files: its configuration copy and the certificates handed
// on to others. Each is replaced by rename, so no reader ever sees half of
// one.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace steerd::edge {

// The whole file; failures carry the system's reason.
Result<std::string> ReadWhole(const std::string& path);

// Creates the directory and its parents with the mode. Failure:
// "create <dir>: <cause>".
Status CreateDirs(const std::string& dir, mode_t mode);

// Writes the bytes to "<path>.tmp" with exactly the mode, then renames it
// onto the path. Failures: "write <path>.tmp: <cause>", "publish <path>:
// <cause>" (the temporary file removed).
Status Publish(const std::string& path, const std::string& bytes, mode_t mode);

}  // namespace steerd::edge
