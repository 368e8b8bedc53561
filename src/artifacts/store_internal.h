#pragma once

#include <string>

#include "artifacts/store.h"

namespace steerd::artifacts::internal {

// An open file descriptor closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  // Gives up ownership: the caller closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A temporary entry of the store, locked for as long as this object lives
// so that a prune passes it by. The entry itself is removed by its owner.
struct TempEntry {
  std::string path;
  UniqueFd fd;  // the file itself, or the directory, holding the lock
};

// Creates a ".download-" file or a ".tmp-<digest12>-" directory in the root
// and locks it before any prune can see it unlocked.
Result<TempEntry> CreateDownloadFile(const std::string& root);
Result<TempEntry> CreateUnpackDir(const std::string& root, std::string_view digest);

// Downloads the archive with retries into a locked ".download-" file,
// checking its size and digest while it streams.
Result<TempEntry> Download(const Context& ctx, const Store& store, const Ref& ref);

// Unpacks the gzip tar read from the descriptor into dest under the strict
// rules: regular files and directories only, every name below dest, no name
// twice, bounded entries and bytes.
Status Unpack(int archive_fd, const std::string& dest);

Error Errno(std::string_view what, int err);

}  // namespace steerd::artifacts::internal
