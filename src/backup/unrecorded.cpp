#include "backup/unrecorded.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"
#include "dbx/transient.h"

namespace steerd::backup {
namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);
// One write is a single-row update: this only ends one stuck behind a
// database that stopped answering.
constexpr auto kWriteTimeout = std::chrono::seconds(15);

// Written, or nothing left to write: the row went with its tenant or was
// closed meanwhile.
bool Settled(const Status& st) { return st || st.error().Is(ErrorKind::kNoRows); }

// The failed end that replaces one the database refused for good. It holds
// only what the database took before, so it lands where the end did not;
// the snapshot, if any, stays in the repository for the retention to judge.
db::FinishBackupParams Closing(const db::FinishBackupParams& end, const Error& why) {
  std::string what = end.Status;
  if (!end.SnapshotRef.empty()) what += ", snapshot " + end.SnapshotRef;
  return {end.ID,
          end.FinishedAt,
          "failed",
          std::nullopt,
          "",
          ValidUtf8(fmt::format("the control database refused to record this backup's end ({}): {}",
                                what, why.Message())),
          ""};
}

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
  // Only over a running row: a row closed meanwhile (by a start that judged
  // it, or by the end of the same backup written before) keeps what it says.
  auto fin = store_.backups.FinishBackup(ctx, end.params);
  if (!fin) return std::unexpected(fin.error());
  if (fin->Status == "ok" && fin->FinishedAt) {
    const int64_t at = *fin->FinishedAt;
    // Ends may land out of order: the stamp only ever moves forward.
    if (auto s = store_.storage.UpdateStorageLastBackup(ctx, {end.tenant_id, at, at}); !s) {
      Logf("backup: tenant {}: stamp last backup: {}", end.tenant_id, s.error().Message());
    }
  }
  return {};
}

UnrecordedEnds::Tried UnrecordedEnds::Try(const Context& ctx, End& end) {
  std::optional<Error> refusal;  // of the end itself, once it was closed instead
  for (;;) {
    auto st = Write(ctx, end);
    const auto tried = [&](bool keep) {
      return Tried{refusal ? Status(std::unexpected(*refusal)) : st, keep};
    };
    if (Settled(st)) return tried(false);
    if (dbx::Transient(st.error())) return tried(true);
    if (end.closing) {
      Logf(
          "backup: the control database refuses to close backup {} as failed: {}; the next start "
          "judges it",
          end.params.ID, st.error().Message());
      return tried(false);
    }
    Logf(
        "backup: the control database refused the end of backup {} ({}) for good; closing it as "
        "failed: {}",
        end.params.ID, end.params.Status, st.error().Message());
    refusal = st.error();
    end.params = Closing(end.params, st.error());
    end.closing = true;
  }
}

Status UnrecordedEnds::Record(const std::string& tenant_id, db::FinishBackupParams end) {
  // The error carries outside text (a tenant's answer, restic's output),
  // which the database takes only as valid UTF-8.
  if (end.Error) end.Error = ValidUtf8(*end.Error);
  End e{tenant_id, std::move(end)};
  // Not the run's own context: the row is finished even when the run was
  // cancelled, since a row left running claims a backup is still under way.
  auto tried = Try(Context::WithTimeout(Context::Background(), kWriteTimeout), e);
  if (!tried.keep) return tried.status;
  Logf("backup: cannot record the end of backup {} yet; trying again: {}", e.params.ID,
       tried.status.error().Message());
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(e));
  if (!writer_.joinable()) writer_ = std::thread([this] { Loop(); });
  return tried.status;
}

void UnrecordedEnds::WriteKept(const Context& ctx) {
  // Only this thread takes ends out; Record adds them at the back meanwhile.
  std::vector<End> round;
  {
    std::lock_guard lock(mu_);
    round.assign(kept_.begin(), kept_.end());
  }
  for (End& end : round) {
    auto tried = Try(Context::WithTimeout(ctx, kWriteTimeout), end);
    if (tried.status) {
      Logf("backup: recorded the end of backup {} ({})", end.params.ID, end.params.Status);
    } else if (tried.status.error().Is(ErrorKind::kNoRows)) {
      Logf("backup: backup {} is no longer running; its end is not written", end.params.ID);
    }
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->params.ID != end.params.ID) continue;
      if (tried.keep) {
        *it = end;  // the closing, when the end was refused meanwhile
      } else {
        kept_.erase(it);
      }
      break;
    }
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
