#pragma once

#include <string>

#include "core/error.h"
#include "ssh/file_tree.h"

namespace steerd::ssh {

// The tree as a tar stream in memory: ustar headers (an extended header only
// for a path that does not fit), directories and regular files only, every
// entry mode 0755, owner 0, time zero. Links and special files are left out,
// so unpacking can never write through a link.
Result<std::string> TarFS(const FileTree& tree);

}  // namespace steerd::ssh
