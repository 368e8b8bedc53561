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

// Leaves a file's group as the system made it.
inline constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

// Writes the bytes to "<path>.tmp" with exactly the mode and, unless kept,
// the group, then renames it onto the path. The group and mode are in place
// before the first byte is written. Failures: "write <path>.tmp: <cause>",
// "publish <path>: <cause>" (the temporary file removed).
Status Publish(const std::string& path, const std::string& bytes, mode_t mode,
               gid_t group = kKeepGroup);

}  // namespace steerd::edge
