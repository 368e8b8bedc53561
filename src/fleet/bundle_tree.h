#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hostfiles/bundle.h"
#include "ssh/file_tree.h"

namespace steerd::fleet {

// The host bundle carried in the program, seen as a file tree to send.
class BundleTree final : public ssh::FileTree {
 public:
  explicit BundleTree(const hostfiles::Tree& tree) : tree_(tree) {}
  Result<std::vector<ssh::TreeEntry>> Walk(std::string_view root) const override;
  Result<std::string> Read(std::string_view path) const override;

 private:
  const hostfiles::Tree& tree_;
};

}  // namespace steerd::fleet
