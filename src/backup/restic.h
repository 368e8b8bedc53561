#pragma once

// The restic repository as the control plane uses it: every operation is one
// run of the restic program, with the repository and its password handed over
// in the environment, never on a command line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runtime/systemd/command.h"

namespace steerd::backup {

// Returned through any wrapping; test with Error::IsSentinel.
const Error& ErrNoArchive();                // "no archive to read"
const Error& ErrRepositoryNotConfigured();  // "backup repository not configured"
const Error& ErrBackupRunning();            // "another backup is already running"
const Error& ErrTenantNotRunning();         // "nothing running to back up"
const Error& ErrRepositoryBusy();           // "backup repository is busy"
const Error& ErrRepositoryUnreadable();     // "backup repository cannot be read"

// Whether the reference is a snapshot id: hexadecimal digits only. Anything
// else could make restic read it as an option or a name such as "latest".
bool IsSnapshotID(std::string_view ref);

inline constexpr std::string_view kControlSecretsTag = "scope=control-secrets";
inline constexpr std::string_view kControlDbTag = "scope=control-db";
inline constexpr int kControlRetentionYears = 7;

struct ResticSettings {
  std::string repository;
  std::string password;
  // NAME=value entries; they override the process environment.
  std::vector<std::string> env;
  // Whether restic accepts --retry-lock; unset means ask restic's version
  // once. restic before 0.16 refuses the option outright.
  std::optional<bool> retry_lock;
  // How long forget, the snapshot listing and prune wait for a lock another
  // process holds, and (without --retry-lock) how often they try again
  // meanwhile.
  std::chrono::milliseconds lock_wait = std::chrono::minutes(10);
  std::chrono::milliseconds lock_retry = std::chrono::seconds(2);
};

// How long a command waits for a repository another process holds. Unset,
// each command keeps its own wait: forget, the snapshot listing and prune
// (repository upkeep, off any request) up to the settings' lock_wait, every
// other command none. A command run for a request waits until the request's
// bound instead, so a lock held through a long prune costs the request that
// bound, not a thread for ten minutes. Either way a lock whose restic died is
// cleared, and a wait that runs out fails with ErrRepositoryBusy.
struct LockWait {
  std::optional<std::chrono::steady_clock::time_point> until;

  static LockWait Until(std::chrono::steady_clock::time_point t) { return {t}; }
};

struct ResticSummary {
  std::string snapshot_id;
  int64_t bytes_processed = 0;
};

// One element of `restic snapshots --json`.
struct ResticSnapshot {
  std::string id;    // the full id
  std::string time;  // RFC 3339, in the offset of the host that took it
  std::vector<std::string> tags;
};

// One entry of `restic ls --json`.
struct ResticNode {
  std::string name;
  std::string path;
  std::string type;  // "file", "dir", ...
  int64_t size = 0;
};

// What a forget keeps whatever the retention policy says: the snapshots that
// also carry tag, and every snapshot taken within the duration (restic's
// form, "1d") before the newest; each only when given.
struct ForgetHolds {
  std::string_view tag;
  std::string_view within;
};

// Whether a row's snapshot reference (a full or a short id) names one of the
// snapshots.
bool HoldsSnapshot(const std::vector<ResticSnapshot>& snapshots, std::string_view ref);

// The first "summary" line of `restic backup --json`.
Result<ResticSummary> ParseResticSummary(std::string_view output);
// Whether restic failed to read the repository's config file, which it
// takes for "nothing there yet" (and asks whether there is a repository)
// but says just the same of one it cannot reach: a mount gone, a server
// down. Never proof that no repository is there.
bool IsNoRepository(const Error& err);
// Whether restic failed because another process holds the repository's lock.
bool IsRepositoryLocked(const Error& err);
// The repository location with any password of its URL blanked, for logs.
std::string RedactRepository(std::string_view repo);
// Whether restic of this `restic version` line accepts --retry-lock.
bool VersionAcceptsRetryLock(std::string_view version_output);

class Restic {
 public:
  Restic(std::shared_ptr<runtime::systemd::Commander> commander, ResticSettings settings);

  bool Configured() const { return !settings_.repository.empty(); }
  const ResticSettings& settings() const { return settings_; }

  // One run; standard output is collected unless a sink is given. It fails
  // at once when another process holds the repository (see RunWaiting).
  Result<std::string> Run(const Context& ctx, std::vector<std::string> args,
                          runtime::systemd::OutputSink sink = nullptr);

  Result<ResticSummary> Backup(const Context& ctx, const std::vector<std::string>& paths,
                               const std::vector<std::string>& tags, const LockWait& wait = {});
  // Applies the retention policy to the snapshots of one tag, judged
  // together whatever their host and paths, keeping what the holds name.
  // Does not prune.
  Status Forget(const Context& ctx, std::string_view tag, int years, const ForgetHolds& holds = {},
                const LockWait& wait = {});
  // The snapshots of one tag, or all of them for an empty tag.
  Result<std::vector<ResticSnapshot>> Snapshots(const Context& ctx, std::string_view tag,
                                                const LockWait& wait = {});
  // The snapshots that carry any of the tags, in one listing; all of them
  // for none.
  Result<std::vector<ResticSnapshot>> SnapshotsOfAny(const Context& ctx,
                                                     const std::vector<std::string>& tags,
                                                     const LockWait& wait = {});
  // Forgets every snapshot of the tenants in one run; tenants without any
  // run only the listing.
  Status ForgetAll(const Context& ctx, const std::vector<std::string>& tenant_ids,
                   const LockWait& wait = {});
  Status Restore(const Context& ctx, const std::string& ref, const std::string& target);
  // Streams one file of the snapshot into the sink.
  Status DumpFile(const Context& ctx, const std::string& ref, std::string_view name,
                  const runtime::systemd::OutputSink& sink, const LockWait& wait = {});
  // The snapshot's file of that name (its path and size); ErrNoArchive when
  // it holds none.
  Result<ResticNode> SnapshotFile(const Context& ctx, const std::string& ref, std::string_view name,
                                  const LockWait& wait = {});
  // Streams the snapshot's file at that path into the sink.
  Status Dump(const Context& ctx, const std::string& ref, const std::string& path,
              const runtime::systemd::OutputSink& sink, const LockWait& wait = {});
  // What the snapshot holds.
  Result<std::vector<ResticNode>> Nodes(const Context& ctx, const std::string& ref,
                                        const LockWait& wait = {});
  Status Prune(const Context& ctx);
  // Creates the repository when the probe says there is none, unless
  // `stored` (asked only then) says snapshots were stored in it before: the
  // probe cannot tell a repository never made from one it cannot reach, so
  // that is then a failure. Remembered once seen, for the life of the
  // process.
  Status EnsureRepository(const Context& ctx,
                          const std::function<Result<bool>()>& stored = nullptr);
  // Removes the locks restic deems stale: those of processes of this host
  // that no longer run, and those older than restic's staleness age (a
  // running restic refreshes its lock well within it). restic before 0.16
  // never takes such a lock over, so one left by a killed process blocks the
  // repository until it is removed. A repository that does not exist yet has
  // nothing to unlock.
  Status Unlock(const Context& ctx);

 private:
  // Whether restic understands --retry-lock.
  bool RetriesLock(const Context& ctx);
  // A run that waits for the repository while another process holds it, as
  // long as the wait allows: own_wait unless the caller set a bound. Every
  // method that reads or changes the repository runs through it.
  Result<std::string> RunWaiting(const Context& ctx, std::vector<std::string> args,
                                 std::chrono::milliseconds own_wait, const LockWait& wait,
                                 runtime::systemd::OutputSink sink = nullptr);
  std::vector<std::string> Environment() const;

  std::shared_ptr<runtime::systemd::Commander> commander_;
  ResticSettings settings_;
  std::mutex mu_;
  std::optional<bool> retry_lock_;
  bool repo_ready_ = false;
};

}  // namespace steerd::backup
