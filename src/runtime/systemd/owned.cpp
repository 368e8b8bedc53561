/*
 * Writes private files by way of a temporary sibling and a rename, and checks arguments before
 * they go into a unit. WriteOwned makes the parent directories, fills and closes the temporary
 * file, renames it over the target and finishes with CheckOwned, so a reader of the path sees the
 * old content or the complete new one.
 */
#include "runtime/systemd/owned.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/quote.h"
#include "core/temp_name.h"

namespace steerd::runtime::systemd {
namespace {

Error Errno(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Makes the directory and its missing ancestors with mode 0700; existing
// directories keep their mode.
Status MakeDirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent, which means the current directory and needs no making.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", dir.string(), ENOTDIR));
  }
  // The root is its own parent, so the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDirs(dir.parent_path()); !s) return s;
  }
  // Another process may make the directory between stat and mkdir, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errno("mkdir", dir.string(), errno));
  }
  return {};
}

}  // namespace

Status WriteOwned(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path();
  if (auto s = MakeDirs(dir); !s) return s;

  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name already in use, so a collision draws a new suffix; any other error ends
  // the attempts at once.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = (dir / ("." + target.filename().string() + "." + TempNameSuffix())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Errno("create", tmp, errno));
  }
  if (fd < 0) return Fail(Errno("create", tmp, EEXIST));
  // Every way out below removes the temporary name; after the rename that is
  // a no-op.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};

  // write may take only part of the bytes, so done advances by what was accepted and an
  // interrupted call is repeated.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  // The umask can clear bits of the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return Fail(Errno("chmod", tmp, errno));
  // fd is cleared before the close so that Cleanup cannot close the same descriptor number twice.
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return Fail(Errno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errno("rename", tmp, errno));
  return CheckOwned(path);
}

Status CheckOwned(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Errno("lstat", path, errno));
  const uid_t uid = ::getuid();
  if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1) {
    return Fail(fmt::format("{} is not a regular file owned by uid {} with one link", path, uid));
  }
  return {};
}

Status ValidArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.empty() || a.find_first_of(" \t\r\n") != std::string::npos) {
      return Fail(fmt::format(
          "argument {} is empty or holds whitespace, which a unit's $WORKLOAD_ARGS cannot carry",
          Quote(a)));
    }
  }
  return {};
}

}  // namespace steerd::runtime::systemd
