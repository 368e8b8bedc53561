// A tenant's retention after each backup, and the rows whose snapshots the
// repository no longer holds.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "backup/service.h"
#include "core/log.h"

namespace steerd::backup {
namespace {

// The backup taken before an import, a reseed or a promote: what the
// operation is undone from.
constexpr std::string_view kSafetyTag = "kind=pre_import";

// A manual or pushed backup would otherwise go as soon as the sweep's
// scheduled backup of the same day lands (see below), minutes after the
// operator was told it was stored: every snapshot of the day before the
// newest stays, older ones are thinned as the policy says.
constexpr std::string_view kRecentWithin = "1d";

// The day restic's daily rule sorts a snapshot into: the date of its time,
// in the offset it was taken in.
std::string_view Day(const ResticSnapshot& s) { return std::string_view(s.time).substr(0, 10); }

bool Tagged(const ResticSnapshot& s, std::string_view tag) {
  return std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end();
}

// The daily rule keeps only the newest snapshot of a day, so any later
// backup of that day would take the safety backup with it. It is kept until
// a backup of a later day exists.
bool HoldSafetyBackups(const std::vector<ResticSnapshot>& snapshots) {
  std::string_view newest, newest_safety;
  for (const auto& s : snapshots) {
    newest = std::max(newest, Day(s));
    if (Tagged(s, kSafetyTag)) newest_safety = std::max(newest_safety, Day(s));
  }
  return !newest_safety.empty() && newest_safety >= newest;
}

}  // namespace

Status Service::ApplyRetention(const Context& ctx, const db::Tenant& t, int years,
                               const LockWait& wait) {
  const std::string tag = "tenant=" + t.ID;
  auto snapshots = restic_.Snapshots(ctx, tag, wait);
  if (!snapshots) return std::unexpected(snapshots.error());
  const bool hold = HoldSafetyBackups(*snapshots);
  const ForgetHolds holds{.tag = hold ? kSafetyTag : "", .within = kRecentWithin};
  if (auto s = restic_.Forget(ctx, tag, years, holds, wait); !s) return s;
  return MarkForgotten(ctx, t.ID, wait);
}

Status Service::MarkForgotten(const Context& ctx, const std::optional<std::string>& tenant_id,
                              const LockWait& wait) {
  // The rows are read before the repository is listed: a row turns ok only
  // once its snapshot exists, so a backup finishing meanwhile is never taken
  // for a forgotten one.
  auto offered = store_.backups.ListOfferedBackups(ctx, tenant_id);
  if (!offered) return Wrap(offered.error(), "list offered backups");
  if (offered->empty()) return {};
  auto snapshots = restic_.Snapshots(ctx, tenant_id ? "tenant=" + *tenant_id : "", wait);
  if (!snapshots) return std::unexpected(snapshots.error());
  return MarkGone(ctx, *offered, *snapshots);
}

Status Service::MarkGone(const Context& ctx, const std::vector<db::OfferedBackup>& offered,
                         const std::vector<ResticSnapshot>& snapshots) {
  std::vector<std::string> gone;
  for (const auto& b : offered) {
    if (!HoldsSnapshot(snapshots, b.SnapshotRef)) gone.push_back(b.ID);
  }
  if (gone.empty()) return {};
  auto marked = store_.backups.MarkBackupsForgotten(ctx, {gone, now_millis()});
  if (!marked) return Wrap(marked.error(), "mark forgotten backups");
  if (!marked->empty()) {
    Logf(
        "backup: {} backup(s) no longer offered, the repository no longer holds their "
        "snapshots: {}",
        marked->size(), fmt::join(*marked, ", "));
  }
  return {};
}

}  // namespace steerd::backup
