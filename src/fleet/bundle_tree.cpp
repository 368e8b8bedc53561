/*
 * Lets the embedded bundle be sent through Host::InstallTree, which walks a root and then reads
 * each file by the path the walk gave.
 */
#include "fleet/bundle_tree.h"

#include <set>

namespace steerd::fleet {

Result<std::vector<ssh::TreeEntry>> BundleTree::Walk(std::string_view root) const {
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += "/";
  // The bundle holds files only; its directories are implied by their paths.
  std::vector<ssh::TreeEntry> out;
  std::set<std::string> dirs;
  for (const auto& f : tree_.Under(prefix)) {
    std::string path(f.path);
    // The search starts past the prefix, so the root itself is not listed: under prefix "a/", the
    // file "a/b/c" yields "a/b" and then "a/b/c".
    for (size_t at = path.find('/', prefix.size()); at != std::string::npos;
         at = path.find('/', at + 1)) {
      std::string dir = path.substr(0, at);
      if (dirs.insert(dir).second) out.push_back({dir, ssh::TreeEntry::Kind::kDirectory});
    }
    out.push_back({path, ssh::TreeEntry::Kind::kFile});
  }
  return out;
}

Result<std::string> BundleTree::Read(std::string_view path) const {
  auto bytes = tree_.Read(path);
  if (!bytes) return Fail(bytes.error());
  return std::string(*bytes);
}

}  // namespace steerd::fleet
