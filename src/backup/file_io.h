#pragma once

// Small POSIX file helpers whose failures carry the path and errno text.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::backup {

// An owned file descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();

  int fd() const { return fd_; }
  Result<size_t> Read(char* buf, size_t n) const;
  Status WriteAll(std::string_view bytes) const;
  // Closes now so a failed close is reported (a full disk can surface here).
  Status Close();

 private:
  friend Result<File> OpenRead(const std::string& path);
  friend Result<File> CreatePrivate(const std::string& path);
  int fd_ = -1;
  std::string path_;
};

Result<File> OpenRead(const std::string& path);
// Creates or truncates the file with mode 0600.
Result<File> CreatePrivate(const std::string& path);

// A directory named by a slug is removed recursively, so the slug must stay
// one plain path element.
Status CheckSlugForPath(std::string_view slug);

Status WritePrivateFile(const std::string& path, std::string_view bytes);
// Creates the directory (and what leads to it) and makes it 0700.
Status MakePrivateDir(const std::string& dir);
Result<std::string> ReadWholeFile(const std::string& path);
// At most limit bytes from the start of the file: ask for one byte more than
// a size allows to tell a file that is too large.
Result<std::string> ReadFileUpTo(const std::string& path, size_t limit);

}  // namespace steerd::backup
