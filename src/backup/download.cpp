/*
 * Spools an archive to a file on one thread while a reader takes it from another. Take reserves a
 * count, Start adds the bytes, and the Place then moves into a State shared by the writer thread
 * and the SpooledArchive handed out. The writer reports through State::Note, which wakes the
 * OnFilled callbacks and the Start call waiting for a first byte. When the last holder of the
 * State goes, the folder is removed and the reservation returned.
 */
#include "backup/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backup/file_io.h"
#include "core/id.h"
#include "core/log.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpooledName = "backup.zip";

}  // namespace

const Error& ErrDownloadsBusy() {
  static const Error e = Sentinel("too many archive downloads at once");
  return e;
}

// Shared by the spool and each Place, so a place can still be given back after the spool is gone.
// The mutex guards everything but the constant bounds.
struct DownloadSpool::Counts {
  explicit Counts(DownloadBounds b) : bounds(b) {}
  const DownloadBounds bounds;
  std::mutex mu;
  std::map<std::string, int> of_tenant;
  int all = 0;
  uint64_t bytes = 0;
};

// The source must end up without counts: Take returns its Place while holding the mutex, and a
// source that still had them would lock it again in its destructor.
DownloadSpool::Place::Place(Place&& o) noexcept
    : counts_(std::move(o.counts_)), tenant_(std::move(o.tenant_)), bytes_(o.bytes_) {
  o.counts_.reset();
  o.bytes_ = 0;
}

DownloadSpool::Place::~Place() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mu);
  // Dropping the zero entry limits the map to tenants with downloads under way.
  if (--counts_->of_tenant[tenant_] == 0) counts_->of_tenant.erase(tenant_);
  --counts_->all;
  counts_->bytes -= bytes_;
}

// The place is declared first and so destroyed last: count and bytes come back after the folder's
// removal.
struct SpooledArchive::State {
  State(DownloadSpool::Place p, std::string d, File f, uint64_t n, Context r)
      : place(std::move(p)), dir(std::move(d)), read(std::move(f)), size(n), run(std::move(r)) {}
  ~State() {
    read = File();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) Logf("backup: remove {}: {}", dir, ec.message());
  }

  // Changes how the filling stands, then wakes those it now serves.
  void Note(const std::function<void()>& change) {
    // The callbacks are moved out and run after the mutex is released, so a wake may call Ready or
    // OnFilled, which lock it themselves.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      change();
      const Filled now = ReadyLocked();
      for (auto it = waiters.begin(); it != waiters.end();) {
        if (now.failed || now.bytes > it->first) {
          due.push_back(std::move(it->second));
          it = waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    changed.notify_all();
    for (auto& wake : due) wake();
  }

  // The caller holds the mutex. With size 100 and all 100 written, 99 are shown until ended is
  // set, then 100; a failure brings it to 0 whatever was written.
  Filled ReadyLocked() const {
    if (failure) return {0, true};
    if (ended) return {size, false};
    return {written == 0 ? 0 : std::min(written, size - 1), false};
  }

  DownloadSpool::Place place;
  const std::string dir;
  File read;
  const uint64_t size;
  const Context run;

  mutable std::mutex mu;
  std::condition_variable changed;
  uint64_t written = 0;
  bool ended = false;
  std::optional<Error> failure;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters;
};

// This only cancels: the writer thread may still hold the State, and the folder stays until it
// lets go.
SpooledArchive::~SpooledArchive() { state_->run.Cancel(); }

int SpooledArchive::fd() const { return state_->read.fd(); }

uint64_t SpooledArchive::size() const { return state_->size; }

SpooledArchive::Filled SpooledArchive::Ready() const {
  std::lock_guard lock(state_->mu);
  return state_->ReadyLocked();
}

void SpooledArchive::OnFilled(uint64_t seen, std::function<void()> wake) {
  {
    // Test and registration share one lock, so no Note can slip in between and leave the waiter
    // asleep.
    std::lock_guard lock(state_->mu);
    const Filled now = state_->ReadyLocked();
    if (!now.failed && now.bytes <= seen) {
      state_->waiters.emplace_back(seen, std::move(wake));
      return;
    }
  }
  wake();
}

DownloadSpool::DownloadSpool(std::string dir, DownloadBounds bounds, Context stop)
    : dir_(std::move(dir)), stop_(std::move(stop)), counts_(std::make_shared<Counts>(bounds)) {}

DownloadSpool::~DownloadSpool() {
  // Nothing here ends stop_; unless its owner has ended it, the joins last until the writers
  // finish by themselves.
  std::lock_guard lock(tasks_mu_);
  for (auto& t : tasks_) t.thread.join();
}

Result<DownloadSpool::Place> DownloadSpool::Take(const std::string& tenant_id) {
  std::lock_guard lock(counts_->mu);
  const DownloadBounds& b = counts_->bounds;
  auto it = counts_->of_tenant.find(tenant_id);
  const int of_tenant = it == counts_->of_tenant.end() ? 0 : it->second;
  if (of_tenant >= b.per_tenant) {
    return Fail(ErrDownloadsBusy().Append(
        fmt::format("{} of this tenant's are under way, as many as it may have", of_tenant)));
  }
  if (counts_->all >= b.total) {
    return Fail(ErrDownloadsBusy().Append(
        fmt::format("{} are under way, as many as the spool takes", counts_->all)));
  }
  ++counts_->of_tenant[tenant_id];
  ++counts_->all;
  return Place(counts_, tenant_id);
}

Result<std::shared_ptr<SpooledArchive>> DownloadSpool::Start(const Context& ctx, Place place,
                                                             uint64_t size, ArchiveWriter write) {
  {
    // With a bound of 4 GiB, 3 GiB held refuse an archive of 2 GiB, while an empty spool takes one
    // of 5 GiB. A refusal destroys the place and so frees the count from Take.
    std::lock_guard lock(counts_->mu);
    // Spooled whatever its size while no other archive is.
    if (counts_->bytes > 0 && counts_->bytes + size > counts_->bounds.total_bytes) {
      return Fail(ErrDownloadsBusy().Append(
          fmt::format("the spool holds {} bytes of archives; this one would take {} more",
                      counts_->bytes, size)));
    }
    counts_->bytes += size;
    place.bytes_ = size;
  }
  const std::string dir = (fs::path(dir_) / (".download-" + NewID())).string();
  const std::string path = (fs::path(dir) / kSpooledName).string();
  if (auto s = MakePrivateDir(dir); !s) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Wrap(s.error(), "spool archive");
  }
  auto out = CreatePrivate(path);
  auto in = out ? OpenRead(path) : Result<File>(std::unexpected(out.error()));
  // Built before the opens are checked, so that after a failed one the State's destructor removes
  // the folder.
  auto state = std::make_shared<SpooledArchive::State>(
      std::move(place), dir, in ? std::move(*in) : File(), size,
      Context::WithCancel(Context::WithTimeout(stop_, counts_->bounds.fill_timeout)));
  if (!in) return Wrap(in.error(), "spool archive");
  auto archive = std::make_shared<SpooledArchive>(state);

  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds the State and not the archive, which would otherwise keep the archive's
  // destructor, and with it the cancel, from running while the writer works.
  std::thread writer([state, done, out = std::move(*out), write = std::move(write)]() mutable {
    auto sink = [&](std::string_view bytes) -> Status {
      {
        std::lock_guard lock(state->mu);
        // Checked before the write, so written never exceeds size. The lock is not held during the
        // disk write; this thread alone changes written.
        if (state->written + bytes.size() > state->size) {
          return Fail(fmt::format("restic wrote more than the archive's {} bytes", state->size));
        }
      }
      if (auto s = out.WriteAll(bytes); !s) return Wrap(s.error(), "spool archive");
      // Counted after WriteAll, so readers are told only of bytes already handed to the file.
      state->Note([&] { state->written += bytes.size(); });
      return {};
    };
    Status outcome = write(state->run, sink);
    if (auto closed = out.Close(); outcome && !closed) {
      outcome = Wrap(closed.error(), "spool archive");
    }
    if (outcome && state->written != state->size) {
      outcome = Fail(
          fmt::format("the archive ended after {} of its {} bytes", state->written, state->size));
    }
    state->Note([&] {
      state->ended = true;
      if (!outcome) state->failure = outcome.error();
    });
    *done = true;
  });
  {
    std::lock_guard lock(tasks_mu_);
    // Tasks that have ended are joined at once.
    tasks_.remove_if([](Task& t) {
      if (!*t.done) return false;
      t.thread.join();
      return true;
    });
    tasks_.push_back({std::move(writer), std::move(done)});
  }

  // An early failure (the snapshot gone, the repository held past the
  // request's wait) is still the request's to answer.
  std::unique_lock lock(state->mu);
  // The end of ctx does not signal the condition variable, hence the 100 ms steps. Returning early
  // destroys the archive, which cancels the writer.
  while (state->written == 0 && !state->ended) {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    state->changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (state->failure) return Fail(*state->failure);
  // An archive listed with 0 bytes can come here: written equals size, so no failure was recorded.
  if (state->written == 0) {
    return Fail("archive ended before its first byte (unexpected end of stream)");
  }
  return archive;
}

}  // namespace steerd::backup
