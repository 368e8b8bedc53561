/*
 * Wraps a POSIX descriptor in a move-only owner and builds whole-file and directory helpers on it.
 * OpenRead and CreatePrivate return an open File that remembers its path, so that a later failed
 * read, write or close can name it. Failures come back as values, which the helpers pass on.
 */
#include "backup/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace steerd::backup {
namespace {

std::unexpected<Error> Errno(std::string_view op, const std::string& path) {
  return Fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if it were only overwritten; o ends at -1, so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Errno("read", path_);
  }
}

Status File::WriteAll(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_);
    }
    // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::Close() {
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor closes a number
  // the system may have reused since.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Errno("close", path_);
  return {};
}

Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  File f(fd);
  f.path_ = path;
  return f;
}

Result<File> CreatePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", path);
  File f(fd);
  f.path_ = path;
  return f;
}

Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  auto f = CreatePrivate(path);
  if (!f) return std::unexpected(f.error());
  if (auto s = f->WriteAll(bytes); !s) return s;
  return f->Close();
}

Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir, ec.message()));
  // create_directories leaves an existing directory's mode alone and subjects a new one's to the
  // umask, so the mode is set either way.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(fmt::format("chmod {}", dir));
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadFileUpTo(path, std::string::npos);
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t limit) {
  auto f = OpenRead(path);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // With a limit of 100000, a full first read brings 65536 bytes and the next asks for at most
    // 34464.
    auto n = f->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status CheckSlugForPath(std::string_view slug) {
  // The view is given its length of 2 because a plain literal would end at the NUL and leave that
  // byte unchecked.
  if (slug.empty() || slug == "." || slug == ".." ||
      slug.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(fmt::format("tenant slug {:?} cannot name a spool directory", slug));
  }
  return {};
}

}  // namespace steerd::backup
