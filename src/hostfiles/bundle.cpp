/*
 * Looks files up in the carried tree: Read by binary search, which needs files sorted by path, and
 * Under by a full scan that keeps their order.
 */
#include "hostfiles/bundle.h"

#include <algorithm>
#include <string>

namespace steerd::hostfiles {

Result<std::string_view> Tree::Read(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound stops at the first path not below the one asked for, which may be a different
  // file.
  if (it == files.end() || it->path != path) {
    return Fail(ErrorKind::kNotFound, std::string(path));
  }
  return it->bytes;
}

std::vector<File> Tree::Under(std::string_view prefix) const {
  std::vector<File> out;
  for (const File& f : files) {
    if (f.path.starts_with(prefix)) out.push_back(f);
  }
  return out;
}

}  // namespace steerd::hostfiles
