#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::ssh {

// One entry of a file tree; the path is relative to the tree, "/"-separated.
struct TreeEntry {
  enum class Kind { kDirectory, kFile, kOther };  // kOther: links, devices, pipes...
  std::string path;
  Kind kind = Kind::kOther;
};

// A read-only file tree to send to nodes.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The entries below root ("" for the whole tree), root itself excluded,
  // depth first with the names of each directory in byte order. Symbolic
  // links are reported as kOther and never followed.
  virtual Result<std::vector<TreeEntry>> Walk(std::string_view root) const = 0;
  // The contents of the regular file at path.
  virtual Result<std::string> Read(std::string_view path) const = 0;
};

// A tree on the local disk.
class DirTree final : public FileTree {
 public:
  explicit DirTree(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::vector<TreeEntry>> Walk(std::string_view root) const override;
  Result<std::string> Read(std::string_view path) const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace steerd::ssh
