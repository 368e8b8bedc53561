#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::hostfiles {

// One file of the host bundle as carried inside the program.
struct File {
  std::string_view path;  // relative to the bundle's root: "units/vyr-tenant@.service"
  std::string_view bytes;
};

// A read-only file tree, in path order (byte-wise), regular files only.
struct Tree {
  std::vector<File> files;

  // The file at path, or a not-found error naming the path.
  Result<std::string_view> Read(std::string_view path) const;
  // The files whose path begins with prefix (a directory ends with "/").
  std::vector<File> Under(std::string_view prefix) const;
};

// The bundle hash: nodes compare it to decide whether the files they carry
// are current, so it depends on every file's path and bytes and on nothing
// else (not on the order the tree lists them in). SHA-256 over one line per
// file in byte order of the paths: path, a blank, the lower-case hexadecimal
// SHA-256 of the bytes, a line feed. Lower-case hexadecimal, 64 characters.
std::string HashFS(const Tree& tree);

// The host bundle, built into the program from the repository's hostfiles/
// at build time.
const Tree& Bundle();

}  // namespace steerd::hostfiles
