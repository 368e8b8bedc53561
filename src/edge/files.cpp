/*
 * Reads files whole, creates directories and replaces files through system calls, turning errno
 * into the error's text. Publish has WriteFile fill and sync a temporary file and renames it only
 * when every step succeeded, so an earlier failure leaves the target as it was. Publish creates no
 * directories; a new location needs CreateDirs first.
 */
#include "edge/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace steerd::edge {
namespace {

Error Errno(int err) { return Error(std::strerror(err)); }

Status WriteFile(const std::string& path, const std::string& bytes, mode_t mode, gid_t group) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The mode given here counts
  // only for a new file; a leftover one is emptied but keeps its old mode until the fchmod.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Errno(errno));
  // The umask must not loosen or tighten what the readers rely on.
  Status out;
  // The group goes first because changing it can clear set-id bits, which the fchmod then
  // restores. A uid of -1 leaves the owner alone.
  if (group != kKeepGroup && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    out = Fail(Errno(errno));
  }
  if (out && ::fchmod(fd, mode) != 0) out = Fail(Errno(errno));
  size_t done = 0;
  // One write may take only part of the bytes: if 4096 of 10000 are taken, the next starts at
  // offset 4096.
  while (out && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = Fail(Errno(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (out && ::fsync(fd) != 0) out = Fail(Errno(errno));
  // Closed on failure too, but an earlier error is kept as the cause.
  if (::close(fd) != 0 && out) out = Fail(Errno(errno));
  return out;
}

}  // namespace

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      Error err = Errno(errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status CreateDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::path p(dir);
  // Each missing level gets the mode; existing ones stay as they are.
  std::filesystem::path built;
  // For "/a/b" the loop tries "/", "/a" and "/a/b" in turn.
  for (const auto& part : p) {
    built /= part;
    if (built.empty() || std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) {
      return Wrap(Errno(errno), "create " + dir);
    }
    // mkdir honours the umask; the mode asked for is the one wanted.
    if (::chmod(built.c_str(), mode) != 0) return Wrap(Errno(errno), "create " + dir);
  }
  if (!std::filesystem::is_directory(p, ec)) return Fail("create " + dir + ": not a directory");
  return {};
}

Status Publish(const std::string& path, const std::string& bytes, mode_t mode, gid_t group) {
  // Beside the target and so in the same directory, as rename cannot cross filesystems.
  const std::string tmp = path + ".tmp";
  if (auto s = WriteFile(tmp, bytes, mode, group); !s) return Wrap(s.error(), "write " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error cause = Errno(errno);
    ::unlink(tmp.c_str());
    return Wrap(cause, "publish " + path);
  }
  return {};
}

}  // namespace steerd::edge
