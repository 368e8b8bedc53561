#pragma once

// A tenant's archive download: restic writes the snapshot's archive into a
// private file of the spool at its own pace, holding the repository only as
// long as that takes, while the answer reads the file as its client takes
// it. The downloads spooled at once are bounded per tenant and in all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "runtime/systemd/command.h"

namespace steerd::backup {

// Returned through any wrapping; test with Error::IsSentinel.
const Error& ErrDownloadsBusy();  // "too many archive downloads at once"

struct DownloadBounds {
  // Downloads spooled at once, of one tenant and in all.
  int per_tenant = 2;
  int total = 16;
  // What their archives hold together; a download is spooled whatever its
  // size while no other is.
  uint64_t total_bytes = 4ull << 30;
  // How long restic may take to write one archive into the spool.
  std::chrono::milliseconds fill_timeout = std::chrono::minutes(30);
};

// One archive in the spool, filling or whole. Its file goes, and its place
// in the spool is given back, once its reader has let go of it and restic
// has ended; letting go first stops restic.
class SpooledArchive {
 public:
  struct State;
  explicit SpooledArchive(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~SpooledArchive();
  SpooledArchive(const SpooledArchive&) = delete;
  SpooledArchive& operator=(const SpooledArchive&) = delete;

  // The file, open for reading at any offset.
  int fd() const;
  // The archive's length, as the snapshot lists it.
  uint64_t size() const;
  struct Filled {
    uint64_t bytes = 0;
    bool failed = false;  // the archive will never be whole
  };
  // What of the file may be read: its last byte only once restic ended
  // having written exactly the listed length, so that a reader never takes
  // a file restic failed to finish, or a longer one, for the archive.
  Filled Ready() const;
  // Calls wake once, on any thread, when more than `seen` bytes may be read
  // or the archive failed (at once when so already); never once this is
  // destroyed.
  void OnFilled(uint64_t seen, std::function<void()> wake);

 private:
  std::shared_ptr<State> state_;
};

// Writes the archive into the sink under the context; its outcome.
using ArchiveWriter =
    std::function<Status(const Context& ctx, const runtime::systemd::OutputSink& sink)>;

// The spool of the downloads: its folder, its bounds and the tasks that
// write into it.
class DownloadSpool {
 public:
  struct Counts;
  // The place a download holds in the spool, given back when it goes.
  class Place {
   public:
    Place(Place&& o) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class DownloadSpool;
    Place(std::shared_ptr<Counts> counts, std::string tenant)
        : counts_(std::move(counts)), tenant_(std::move(tenant)) {}
    std::shared_ptr<Counts> counts_;
    std::string tenant_;
    uint64_t bytes_ = 0;
  };

  // Each download gets a folder of its own in dir; its restic run ends with
  // `stop` too.
  DownloadSpool(std::string dir, DownloadBounds bounds, Context stop);
  // Waits for the tasks writing archives, which end once `stop` has.
  ~DownloadSpool();
  DownloadSpool(const DownloadSpool&) = delete;
  DownloadSpool& operator=(const DownloadSpool&) = delete;

  // A place for one of the tenant's downloads, taken before the repository
  // is read: ErrDownloadsBusy while the tenant, or the spool, holds all it
  // may.
  Result<Place> Take(const std::string& tenant_id);
  // Starts `write` on a task of its own into a private file (0600, in a
  // folder of its own, 0700) for an archive of `size` bytes, and waits
  // within ctx for its first byte: the archive then, or what failed before
  // any of it could be read (the writer's failure, an archive that ended
  // before its first byte, no room left for its bytes: ErrDownloadsBusy).
  Result<std::shared_ptr<SpooledArchive>> Start(const Context& ctx, Place place, uint64_t size,
                                                ArchiveWriter write);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::string dir_;
  Context stop_;
  std::shared_ptr<Counts> counts_;
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
};

}  // namespace steerd::backup
