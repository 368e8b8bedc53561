#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::runtime::systemd {

// Writes the file atomically as a regular file of mode 0600 of the daemon's
// own user (missing parents made with mode 0700), then checks it. No
// temporary file is left behind on any failure; when only the final check
// fails the new file stays in place for the caller to remove.
Status WriteOwned(const std::string& path, std::string_view bytes);

// Passes only for a regular file, not followed through a link, owned by the
// daemon's real user and with exactly one link.
Status CheckOwned(const std::string& path);

// Refuses an argument that is empty or holds white space: a unit's
// $WORKLOAD_ARGS reaches the program split at white space.
Status ValidArgs(const std::vector<std::string>& args);

}  // namespace steerd::runtime::systemd
