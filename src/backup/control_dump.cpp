/*
 * Creates, locks and removes the temporary directories for control database dumps. The flock that
 * Create takes on the directory tells one in use from a leftover: it stays until the object closes
 * its descriptor or the process ends, and the sweep removes just those it can lock itself.
 */
#include "backup/control_dump.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "backup/file_io.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;

// Opens the directory itself (never a link to one) for its advisory lock.
int OpenDir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<ControlDumpDir> ControlDumpDir::Create() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Fail(fmt::format("temporary directory: {}", ec.message()));
  std::string tmpl = (tmp / (std::string(kControlDumpPrefix) + "XXXXXX")).string();
  // mkdtemp makes the directory 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(fmt::format("create temporary directory: {}", std::strerror(errno)));
  }
  const int fd = OpenDir(tmpl);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close and remove_all may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    fs::remove_all(tmpl, ec);
    return Fail(fmt::format("lock {}: {}", tmpl, std::strerror(err)));
  }
  // From here dir owns both path and descriptor, so a failed write below cleans up through its
  // destructor.
  ControlDumpDir dir(tmpl, fd);
  if (auto s = WritePrivateFile(dir.DumpPath(), ""); !s) return std::unexpected(s.error());
  return dir;
}

ControlDumpDir::ControlDumpDir(ControlDumpDir&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_) {
  // The emptied source's destructor then neither removes the directory nor closes the descriptor
  // now held here.
  o.path_.clear();
  o.fd_ = -1;
}

ControlDumpDir::~ControlDumpDir() {
  // Removal comes before the close: the lock must hold until the directory is gone, or a sweep
  // could start on it midway.
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string ControlDumpDir::DumpPath() const {
  return (fs::path(path_) / kControlDumpName).string();
}

std::vector<std::string> RemoveAbandonedControlDumps() {
  std::vector<std::string> removed;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return removed;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kControlDumpPrefix)) continue;
    const std::string path = it->path().string();
    const int fd = OpenDir(path);
    if (fd < 0) continue;
    struct stat st {};
    // Only this user's own directories, and only those nobody holds: a
    // running process (another daemon sharing the directory) keeps its lock.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fs::remove_all(path, rm);
      if (!rm) removed.push_back(path);
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace steerd::backup
