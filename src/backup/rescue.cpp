// What a start-up makes of the backup rows a stopped process left running.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "backup/rfc3339.h"
#include "backup/service.h"
#include "core/log.h"
#include "core/utf8.h"

namespace steerd::backup {
namespace {

constexpr std::string_view kInterrupted =
    "interrupted: the control plane stopped before this backup finished";

bool Tagged(const ResticSnapshot& s, std::string_view tag) {
  return std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end();
}

std::optional<int64_t> TakenAt(const ResticSnapshot& s) {
  auto at = ParseRFC3339(s.time);
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

// What the repository holds of one tenant's backups: its snapshots, and the
// snapshot references its rows already name.
struct Holdings {
  std::vector<ResticSnapshot> snapshots;
  std::vector<db::OfferedBackup> named;
  std::set<std::string> claimed;  // by a running row earlier in this rescue
};

// The snapshot of a running row is the one restic took for it: tagged with
// its tenant and kind, taken at or after the row started, and named by no
// other row. Rows are looked at newest first and each snapshot goes to one
// row, so an older row that never reached restic cannot take a later one's.
Result<std::optional<db::FinishBackupParams>> StoredEnd(const Context& ctx, Restic& restic,
                                                        const db::Backup& row, Holdings& held) {
  const ResticSnapshot* found = nullptr;
  int64_t found_at = 0;
  for (const auto& s : held.snapshots) {
    const auto at = TakenAt(s);
    if (!at || *at < row.StartedAt || held.claimed.contains(s.id)) continue;
    if (!Tagged(s, "kind=" + row.Kind)) continue;
    const bool named = std::any_of(held.named.begin(), held.named.end(), [&](const auto& b) {
      return HoldsSnapshot({s}, b.SnapshotRef);
    });
    if (named || (found && *at >= found_at)) continue;
    found = &s;
    found_at = *at;
  }
  if (!found) return std::optional<db::FinishBackupParams>();
  held.claimed.insert(found->id);
  // The row gets what a finished run would have written: the bytes restic
  // stored and the digest of the archive itself.
  auto nodes = restic.Nodes(ctx, found->id);
  if (!nodes) return std::unexpected(nodes.error());
  int64_t size = 0;
  for (const auto& n : *nodes) {
    if (n.type == "file") size += n.size;
  }
  auto digest = StreamDigest([&](const DigestWriter& write) {
    return restic.DumpFile(ctx, found->id, kArchiveName, write);
  });
  if (!digest) return Wrap(digest.error(), fmt::format("read snapshot {}", found->id));
  return std::optional(
      db::FinishBackupParams{row.ID, found_at, "ok", size, found->id, std::nullopt, *digest});
}

}  // namespace

Status Service::FinishInterrupted(const Context& ctx, std::chrono::milliseconds repository_budget) {
  auto running = store_.backups.ListRunningBackups(ctx);
  if (!running) return Wrap(running.error(), "list interrupted backups");
  if (running->empty()) return {};

  ErrorList errs;
  // The rows whose snapshot the repository could not be asked for, and
  // why: each may have stored one that no row names (perhaps its tenant's
  // only one), which must keep counting as stored.
  std::vector<std::string> unchecked;
  std::string unreadable;
  if (!settings_.repository.empty()) {
    // Bounded: an unreachable repository must not hold up serving. Once a
    // listing failed, the rows after it are not asked about.
    const Context repo = Context::WithTimeout(ctx, repository_budget);
    std::map<std::string, Holdings> tenants;
    bool listed = true;
    for (const auto& row : *running) {
      if (!listed) {
        unchecked.push_back(row.ID);
        continue;
      }
      auto [it, fresh] = tenants.try_emplace(row.TenantID);
      Holdings& held = it->second;
      if (fresh) {
        // restic's "is there a repository" is also what it says of one it
        // cannot reach: the row's snapshot may well be there.
        auto snapshots = restic_.Snapshots(repo, "tenant=" + row.TenantID);
        if (!snapshots) {
          if (unreadable.empty()) unreadable = snapshots.error().Message();
          unchecked.push_back(row.ID);
          listed = false;
          continue;
        }
        held.snapshots = std::move(*snapshots);
        auto named = store_.backups.ListOfferedBackups(ctx, row.TenantID);
        if (!named) return Wrap(named.error(), "list offered backups");
        held.named = std::move(*named);
      }
      auto end = StoredEnd(repo, restic_, row, held);
      if (!end) {
        // Its snapshot was found, or the reads that look for it failed.
        if (unreadable.empty()) unreadable = end.error().Message();
        unchecked.push_back(row.ID);
        errs.Add(end.error().Wrap(fmt::format("backup {}", row.ID)));
        continue;
      }
      if (!*end) continue;
      auto fin = store_.backups.FinishBackup(ctx, **end);
      if (!fin) {
        errs.Add(fin.error().Wrap(fmt::format("complete interrupted backup {}", row.ID)));
        continue;
      }
      Logf("backup: completed interrupted backup {} of tenant {} from snapshot {}", row.ID,
           row.TenantID, (*end)->SnapshotRef);
      const int64_t at = (*end)->FinishedAt.value_or(row.StartedAt);
      if (auto s = store_.storage.UpdateStorageLastBackup(ctx, {row.TenantID, at, at}); !s) {
        errs.Add(s.error().Wrap("stamp last backup"));
      }
    }
  }

  const std::string unknown = fmt::format(
      "{}; the repository could not be asked for its snapshot: {}", kInterrupted, unreadable);
  auto ids = store_.backups.FailRunningBackups(
      ctx, {now_millis(), std::string(kInterrupted), unchecked, ValidUtf8(unknown)});
  if (!ids) {
    errs.Add(ids.error().Wrap("close interrupted backups"));
    return errs.Result();
  }
  for (const auto& id : *ids) Logf("backup: closed interrupted backup {} as failed", id);
  return errs.Result();
}

}  // namespace steerd::backup
