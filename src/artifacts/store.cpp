/*
 * Installs release archives as directories named by their SHA-256 digest and prunes those not
 * asked to be kept. Ensure returns early when the digest's tree is present; otherwise it downloads
 * to a temporary file, unpacks into a temporary directory in the same root, and renames that to
 * the final path. Installs and prunes coordinate through flock on the root directory and on each
 * temporary entry, so this works across processes too. Both sides lock the root first and an entry
 * second.
 */
#include "artifacts/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "artifacts/store_internal.h"
#include "core/quote.h"
#include "core/temp_name.h"
#include "core/text.h"
#include "forge/release.h"

namespace steerd::artifacts {
namespace fs = std::filesystem;
using internal::Errno;
using internal::TempEntry;
using internal::UniqueFd;

namespace internal {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, which also drops a flock taken through it unless
    // a duplicate is still open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it.
Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

namespace {

// The root's own lock: held shared while an install creates and locks a
// temporary entry, and exclusively while a prune looks at them, so a prune
// never finds an entry that exists but is not locked yet.
Result<UniqueFd> LockRoot(const std::string& root, int how) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errno("open " + root, errno));
  // flock blocks here until conflicting holders let go; a signal that interrupts the wait just
  // restarts it.
  while (::flock(fd.get(), how) != 0) {
    if (errno != EINTR) return Fail(Errno("lock " + root, errno));
  }
  return fd;
}

// Tries up to 100 random names, moving on only when a name is taken (EEXIST); any other failure
// ends the loop. The shared root lock lives until return, so the entry is created and locked
// before a prune can get the exclusive one. Create must report failure as a negative value with
// errno set.
template <typename Create>
Result<TempEntry> CreateLocked(const std::string& root, const std::string& prefix, Create create) {
  auto root_lock = LockRoot(root, LOCK_SH);
  if (!root_lock) return Fail(root_lock.error());
  for (int attempt = 0; attempt < 100; attempt++) {
    TempEntry e;
    e.path = root + "/" + prefix + TempNameSuffix();
    int fd = create(e.path);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(Errno("create " + e.path, errno));
    e.fd = UniqueFd(fd);
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      fs::remove_all(e.path);
      return Fail(Errno("lock " + e.path, err));
    }
    return e;
  }
  return Fail(Errno("create " + root + "/" + prefix + "*", EEXIST));
}

}  // namespace

Result<TempEntry> CreateDownloadFile(const std::string& root) {
  return CreateLocked(root, ".download-", [](const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
}

Result<TempEntry> CreateUnpackDir(const std::string& root, std::string_view digest) {
  return CreateLocked(root, ".tmp-" + std::string(digest.substr(0, 12)) + "-",
                      [](const std::string& path) {
                        // Mode 0700 keeps other users out of a half-unpacked tree; Ensure widens
                        // it just before the rename.
                        if (::mkdir(path.c_str(), 0700) != 0) return -1;
                        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                        if (fd < 0) {
                          const int err = errno;
                          ::rmdir(path.c_str());
                          // rmdir may change errno, and CreateLocked reads it to tell a taken name
                          // from a real failure.
                          errno = err;
                        }
                        return fd;
                      });
}

}  // namespace internal

namespace {

Status MakeRoot(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Fail(fmt::format("create {}: {}", root, ec.message()));
  return {};
}

// Removes a temporary entry unless an install still holds it.
Status RemoveIfIdle(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {};  // an install under way owns it
    return Fail(Errno("lock " + path, errno));
  }
  std::error_code ec;
  // remove_all does not treat a missing path as an error, so an entry that its install renamed or
  // deleted after the listing counts as done.
  fs::remove_all(path, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

}  // namespace

std::string Store::Root() const {
  std::string r(TrimSpace(root));
  return r.empty() ? "/var/lib/vyr/releases" : r;
}

Result<std::string> Store::Path(std::string_view digest) const {
  const std::string d = ToLower(TrimSpace(digest));
  // This check also keeps the joined path directly under the root, since a string of hex digits
  // holds no slash or dots.
  if (!forge::IsSha256Hex(d)) {
    return Fail(fmt::format("artifact digest must be 64 hex characters, got {}", Quote(d)));
  }
  return (fs::path(Root()) / d).string();
}

Result<bool> Store::Present(std::string_view digest) const {
  auto path = Path(digest);
  if (!path) return Fail(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Errno("stat " + *path, errno));
  }
  // Something other than a directory at the path counts as not installed.
  return S_ISDIR(st.st_mode);
}

Result<std::string> Store::Ensure(const Context& ctx, const Ref& ref) const {
  auto path = Path(ref.sha256);
  if (!path) return Fail(path.error());
  auto present = Present(ref.sha256);
  if (!present) return Fail(present.error());
  if (*present) {
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return Fail(Errno("stat " + *path, errno));
    // The mask drops the file type bits: 040755 becomes 0755 and needs no chmod, while 040700
    // becomes 0700 and is widened.
    if ((st.st_mode & 07777) != 0755 && ::chmod(path->c_str(), 0755) != 0) {
      return Fail(Errno("chmod " + *path, errno));
    }
    return *path;
  }
  // Checked only now, so a ref without a URL still succeeds when its tree is already installed.
  if (TrimSpace(ref.url).empty()) return Fail("artifact ref has no URL");
  const std::string root_dir = Root();
  if (auto s = MakeRoot(root_dir); !s) return Fail(s.error());

  auto archive = internal::Download(ctx, *this, ref);
  if (!archive) return Fail(archive.error());
  // The downloaded file goes when the install ends, whatever the outcome.
  struct RemoveOnExit {
    const std::string& path;
    // Declared after the archive, this object is destroyed before it: the name is unlinked while
    // the descriptor and its lock are still held, and the path reference is still valid.
    ~RemoveOnExit() { ::unlink(path.c_str()); }
  } remove_archive{archive->path};

  const std::string digest = ToLower(TrimSpace(ref.sha256));
  auto tmp = internal::CreateUnpackDir(root_dir, digest);
  if (!tmp) return Fail(tmp.error());
  auto drop_tmp = [&] {
    std::error_code ec;
    fs::remove_all(tmp->path, ec);
  };
  // Unpack checks the gzip magic with pread, which ignores the offset, but libarchive then reads
  // from the current position, so it has to be at the start.
  if (::lseek(archive->fd.get(), 0, SEEK_SET) != 0) {
    drop_tmp();
    return Fail(Errno("seek " + archive->path, errno));
  }
  if (auto s = internal::Unpack(archive->fd.get(), tmp->path); !s) {
    drop_tmp();
    return Fail(s.error());
  }
  // Done before the rename so that the tree has its final mode from the moment it appears under
  // its digest.
  if (::chmod(tmp->path.c_str(), 0755) != 0) {
    const int err = errno;
    drop_tmp();
    return Fail(Errno("chmod " + tmp->path, err));
  }
  // Both paths lie in the same root, so the tree appears in one step. Renaming onto a directory
  // that already has content fails, which is how the loser of two concurrent installs ends up
  // below.
  if (::rename(tmp->path.c_str(), path->c_str()) != 0) {
    const int err = errno;
    drop_tmp();
    // Another install of the same digest may have finished first.
    auto now = Present(digest);
    if (now && *now) return *path;
    return Fail(Errno(fmt::format("rename {} {}", tmp->path, *path), err));
  }
  return *path;
}

// Works from one listing of the root in two passes: temporary entries under the exclusive root
// lock, then digest-named trees without it. Failures are collected and the loop goes on, so the
// result can hold both removed names and an error.
Store::Pruned Store::Prune(const std::unordered_set<std::string>& keep) const {
  const std::string root_dir = Root();
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(root_dir.c_str());
    if (dir == nullptr) {
      // A root that does not exist yet has nothing to prune, which is a success.
      if (errno == ENOENT) return {};
      return {{}, Fail(Errno("open " + root_dir, errno))};
    }
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  // readdir gives no order; sorting here is what puts the removed names in order.
  std::sort(names.begin(), names.end());

  ErrorList errors;
  {
    // Scoped to this block, so new installs are not held up while whole trees are deleted below.
    auto root_lock = internal::LockRoot(root_dir, LOCK_EX);
    if (!root_lock) return {{}, Fail(root_lock.error())};
    for (const auto& name : names) {
      if (name.starts_with(".tmp-") || name.starts_with(".download-")) {
        errors.Add(RemoveIfIdle(root_dir + "/" + name));
      }
    }
  }
  std::vector<std::string> removed;
  for (const auto& name : names) {
    if (!forge::IsSha256Hex(name) || keep.contains(name)) continue;
    std::error_code ec;
    fs::remove_all(fs::path(root_dir) / name, ec);
    if (ec) {
      errors.Add(Error(fmt::format("remove {}/{}: {}", root_dir, name, ec.message())));
    } else {
      removed.push_back(name);
    }
  }
  return {std::move(removed), errors.Result()};
}

}  // namespace steerd::artifacts
