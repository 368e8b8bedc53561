#include "backup/unrecorded.h"

#include "core/log.h"

namespace steerd::backup {
namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);
// One write is a single-row update: this only ends one stuck behind a
// database that stopped answering.
constexpr auto kWriteTimeout = std::chrono::seconds(15);

}  // namespace

UnrecordedEnds::UnrecordedEnds(db::Queries store, Context stop)
    : store_(store), stop_(std::move(stop)) {}

UnrecordedEnds::~UnrecordedEnds() {
  stop_.Cancel();
  if (writer_.joinable()) writer_.join();
}

size_t UnrecordedEnds::Waiting() {
  std::lock_guard lock(mu_);
  return kept_.size();
}

Status UnrecordedEnds::Write(const Context& ctx, const End& end) {
  auto fin = store_.backups.FinishBackup(ctx, end.params);
  if (!fin) return std::unexpected(fin.error());
  return {};
}

Status UnrecordedEnds::Record(const std::string& tenant_id, const db::FinishBackupParams& end) {
  End e{tenant_id, end};
  // Not the run's own context: the row is finished even when the run was
  // cancelled, since a row left running claims a backup is still under way.
  auto st = Write(Context::WithTimeout(Context::Background(), kWriteTimeout), e);
  // A row that is gone went with its tenant: there is nothing to finish.
  if (st || st.error().Is(ErrorKind::kNoRows)) return st;
  Logf("backup: cannot record the end of backup {} yet; trying again: {}", end.ID,
       st.error().Message());
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(e));
  if (!writer_.joinable()) writer_ = std::thread([this] { Loop(); });
  return st;
}

void UnrecordedEnds::WriteKept(const Context& ctx) {
  for (;;) {
    End end;
    {
      std::lock_guard lock(mu_);
      if (kept_.empty()) return;
      end = kept_.front();
    }
    auto st = Write(Context::WithTimeout(ctx, kWriteTimeout), end);
    if (!st && !st.error().Is(ErrorKind::kNoRows)) return;
    if (st) {
      Logf("backup: recorded the end of backup {} ({})", end.params.ID, end.params.Status);
      if (end.params.Status == "ok" && end.params.FinishedAt) {
        const int64_t at = *end.params.FinishedAt;
        if (auto s = store_.storage.UpdateStorageLastBackup(ctx, {end.tenant_id, at, at}); !s) {
          Logf("backup: tenant {}: stamp last backup: {}", end.tenant_id, s.error().Message());
        }
      }
    }
    std::lock_guard lock(mu_);
    kept_.pop_front();
  }
}

void UnrecordedEnds::Loop() {
  while (stop_.SleepFor(kRetryEvery)) WriteKept(Context::Background());
  // A last try; what still fails stays running in the table for the next
  // start, which completes it from the repository when its snapshot is
  // there.
  WriteKept(Context::Background());
  std::lock_guard lock(mu_);
  for (const auto& end : kept_) {
    Logf("backup: the end of backup {} was never recorded; the next start finishes it",
         end.params.ID);
  }
}

}  // namespace steerd::backup
