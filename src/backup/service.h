#pragma once

// Tenant backups: one at a time under a process-wide lock, each recorded as a
// backup row, pulled from the tenant's running workload or pushed by a
// self-hosted tenant, checked, stored in restic with its erasure ledger and
// release pin, and followed by the tenant's retention. The periodic sweep
// (Step) also backs the control plane itself up and prunes the repository.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive.h"
#include "backup/download.h"
#include "backup/forget_queue.h"
#include "backup/restic.h"
#include "backup/unrecorded.h"
#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::httpclient {
class Client;
}

namespace steerd::backup {

inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kPushed = "pushed";
inline constexpr std::string_view kPreImport = "pre_import";
inline constexpr std::string_view kPromote = "promote";

// The per-tenant key that signs the service tokens the control plane calls a
// tenant's admin endpoints with, as hexadecimal text.
class SigningKeySource {
 public:
  virtual ~SigningKeySource() = default;
  virtual Result<std::string> AccessSigningKey(const Context& ctx,
                                               const std::string& tenant_id) = 0;
};

struct Settings {
  std::string repository;
  std::string password;
  std::vector<std::string> env;  // NAME=value, sorted
  std::string secrets_dir = "/srv/vyr/control";
  std::string storage_root = "/srv/tenants";
  std::string control_dsn;
  int drill_hour = 4;
  // Unset: asked of restic's version once.
  std::optional<bool> retry_lock;
  // The whole exchange of an archive pull, body included.
  std::chrono::milliseconds fetch_timeout = std::chrono::minutes(30);
  // The time limit of a manual backup's own task.
  std::chrono::milliseconds manual_timeout = std::chrono::minutes(45);
  // How long restic, run for a request (an archive download, a pushed
  // archive), waits for a repository another process holds before the
  // request is answered that the repository is busy.
  std::chrono::milliseconds request_lock_wait = std::chrono::seconds(20);
  // The archive downloads spooled at once (in storage_root's spool).
  DownloadBounds downloads;
};

// Reads the pushed archive's bytes; 0 at its end.
using ArchiveBody = std::function<Result<size_t>(char* buf, size_t n)>;

// The service token of a call to a tenant's admin endpoint.
Result<std::string> MintServiceToken(const std::string& signing_key, std::string_view purpose,
                                     std::chrono::system_clock::time_point now);
// One line from a tenant's error answer (or the start of one): a problem
// record's detail, else its title, else the whole body, trimmed, as valid
// UTF-8.
std::string ProblemText(std::string_view body);

// The control database's connection URL as pg_dump arguments and
// environment entries; the password goes only into the environment.
struct PgConn {
  std::vector<std::string> args;
  std::vector<std::string> env;
};
Result<PgConn> ParsePgConn(std::string_view dsn);

// What the API asks of the backup service. The restic runs these make for
// a request wait for a busy repository only up to the request's bound and
// then fail with ErrRepositoryBusy.
class BackupStarter {
 public:
  virtual ~BackupStarter() = default;
  // The running row of a manual backup started on a task of its own.
  virtual Result<db::Backup> StartManual(const Context& ctx, const std::string& tenant_id) = 0;
  // Stores an archive a tenant sends of itself; the finished row.
  virtual Result<db::Backup> Receive(const Context& ctx, const std::string& tenant_id,
                                     const ArchiveBody& body) = 0;
  // The archive of one of the tenant's snapshots, as restic writes it into
  // the download spool, once its first byte is there (see download.h).
  virtual Result<std::shared_ptr<SpooledArchive>> SpoolArchive(const Context& ctx,
                                                               const std::string& tenant_id,
                                                               const std::string& ref) = 0;
};

class Service final : public BackupStarter {
 public:
  Service(db::Queries store, std::shared_ptr<runtime::systemd::Commander> commander,
          std::shared_ptr<SigningKeySource> keys, Settings settings);
  // Cancels the manual backups still running and waits for them.
  ~Service();
  // Waits until the manual backups started so far have ended, lock released.
  void WaitManual();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a manual backup on a task of its own and answers its running row
  // at once; ErrTenantNotRunning for a tenant that is not active or whose
  // workloads are recorded stopped, ErrBackupRunning while any backup holds
  // the lock, a conflict for a hosted tenant without storage yet.
  Result<db::Backup> StartManual(const Context& ctx, const std::string& tenant_id) override;
  // Stores an archive a self-hosted tenant uploads; the finished row.
  Result<db::Backup> Receive(const Context& ctx, const std::string& tenant_id,
                             const ArchiveBody& body) override;
  // A scheduled or pre-import backup, waiting for the lock.
  Status Run(const Context& ctx, const std::string& tenant_id, std::string_view kind);
  Status PreImportBackup(const Context& ctx, const std::string& tenant_id);
  // Backs an import trial up; the snapshot to promote from.
  Result<std::string> PromoteArchive(const Context& ctx, const std::string& trial_tenant_id);
  // Forgets every snapshot of the tenant (no prune), waiting for a busy
  // repository as long as repository upkeep does. The repository is waited
  // for before the backup lock is taken: other tenants' backups go on while
  // a prune holds it. Forgets asked for while one is under way wait for it,
  // and then go together in one batch (see forget_queue.h).
  Status ForgetTenant(const Context& ctx, const std::string& tenant_id);
  // The same for a request (an operator's deletion): the repository and the
  // backup lock are waited for within request_lock_wait, counted from the
  // call but for the time it waited behind other forgets while they ran
  // (not while they too waited for the repository), then it fails with
  // ErrRepositoryBusy having forgotten nothing.
  Status ForgetTenantForRequest(const Context& ctx, const std::string& tenant_id);
  Status ResticRestore(const Context& ctx, const std::string& ref, const std::string& target);
  // Hands a restored backup.zip to a copy of a tenant whose workload runs at
  // the endpoint; the copy loads it.
  Status LoadArchive(const Context& ctx, const std::string& copy_tenant_id,
                     const std::string& endpoint, const std::string& archive_path);
  // Sends the source's current erasure ledger to the copy to replay: the
  // live one of a hosted source, else (self-hosted, or not to be had live)
  // the one of its newest good backup.
  Status ReplayErasures(const Context& ctx, const std::string& source_tenant_id,
                        const std::string& copy_tenant_id, const std::string& endpoint);
  // The snapshot's listing and its dump each hold the repository only as
  // long as restic takes to read it, and wait for it within
  // request_lock_wait; ErrDownloadsBusy while the tenant, or the spool,
  // holds all the downloads it may.
  Result<std::shared_ptr<SpooledArchive>> SpoolArchive(const Context& ctx,
                                                       const std::string& tenant_id,
                                                       const std::string& ref) override;

  // One sweep: due tenants, the control plane's own backup, the prune.
  Status Step(const Context& ctx);
  // At start-up, before any backup runs: rows a dead process left running
  // can never finish on their own. A row whose snapshot the repository holds
  // (its restic run ended, its end never reached the database) is completed
  // as ok from that snapshot; the rest are closed as failed, so the overview
  // and the sweep see the truth. The repository is read for at most
  // repository_budget.
  Status FinishInterrupted(const Context& ctx, std::chrono::milliseconds repository_budget);
  // At start-up, before any backup runs: what a killed earlier process left
  // behind (its spooled archives, its control-database dumps and its
  // repository locks) is removed. A lock of a process that still runs is
  // never touched.
  Status ClearLeftovers(const Context& ctx);

  const Settings& settings() const { return settings_; }
  Restic& restic() { return restic_; }

  // Overridable for tests: the clock of rows and schedules, Unix ms.
  std::function<int64_t()> now_millis;

 private:
  struct Source;
  struct Outcome;

  // The lock is released by whichever task ends the backup, so it is a
  // semaphore rather than a mutex owned by one thread.
  class Lock {
   public:
    explicit Lock(std::binary_semaphore& s) : s_(&s) {}
    Lock(Lock&& o) noexcept : s_(o.s_), held_(o.held_) { o.held_ = false; }
    ~Lock() {
      if (held_) s_->release();
    }
    bool TryTake() { return held_ = s_->try_acquire(); }
    bool TryTakeFor(std::chrono::milliseconds d) { return held_ = s_->try_acquire_for(d); }
    // Waits for the lock, giving up when the context ends.
    Status Take(const Context& ctx) {
      while (!TryTakeFor(std::chrono::milliseconds(100))) {
        if (auto s = ctx.Check(); !s) return s;
      }
      return {};
    }

   private:
    std::binary_semaphore* s_;
    bool held_ = false;
  };

  Result<db::Backup> Begin(const Context& ctx, const db::Tenant& t, std::string_view kind);
  Result<std::string> Complete(const Context& ctx, const db::Tenant& t, const db::Backup& row,
                               std::string_view kind, const Source& source,
                               const LockWait& wait = {});
  Result<Outcome> BackupTenant(const Context& ctx, const db::Tenant& t, std::string_view kind,
                               const Source& source, const LockWait& wait);
  // A call to the tenant's admin endpoint: where, with which token, and
  // the revision that serves there.
  struct AdminCall {
    std::string endpoint;
    std::string token;
    db::WorkloadRevision revision;
  };
  // ErrTenantNotRunning unless the tenant's workloads are recorded running:
  // it is not suspended or archived (with active_only, it is active) and
  // its deployment is not recorded stopped (see running.cpp).
  Status CheckRunning(const Context& ctx, const db::Tenant& t, bool active_only);
  // The call to the active revision of the tenant's running workload, its
  // state read after the token is made, right before the call goes out.
  Result<AdminCall> CallRunning(const Context& ctx, const std::string& tenant_id,
                                std::string_view purpose);
  Result<std::pair<std::string, std::string>> Pull(const Context& ctx, const db::Tenant& t,
                                                   const std::string& dest);
  Result<std::string> SourceLedger(const Context& ctx, const std::string& tenant_id);
  Result<std::string> LiveLedger(const Context& ctx, const std::string& tenant_id);
  Result<std::string> BackedUpLedger(const Context& ctx, const std::string& tenant_id);
  Status Fetch(const Context& ctx, const AdminCall& call, const std::string& dest);
  Result<std::string> RunLocked(const Context& ctx, const std::string& tenant_id,
                                std::string_view kind);
  // The worker that serves the forgets, batch after batch, until the
  // service stops (see forget.cpp).
  void ForgetLoop();
  bool AwaitFreeRepository();
  bool TakeLockForForgets(Lock& held);
  // One answer for each tenant.
  std::vector<Status> ForgetBatch(const std::vector<std::string>& tenant_ids, const LockWait& wait);
  // The answer of a tenant's forget when the repository could not be
  // listed.
  Status ForgetUnlisted(const Context& ctx, const std::string& tenant_id, const Error& failed);
  std::string SpoolDir(const std::string& slug) const;
  // The tenants' spool, which start-up clears.
  std::string SpoolRoot() const;

  // The wait of the restic runs made for a request that starts now.
  LockWait RequestWait() const;

  // The tenant's retention after a backup, then its rows whose snapshots
  // are gone are marked.
  Status ApplyRetention(const Context& ctx, const db::Tenant& t, int years,
                        const LockWait& wait = {});
  // Marks the ok rows (of one tenant, or of all) whose snapshots the
  // repository no longer holds.
  Status MarkForgotten(const Context& ctx, const std::optional<std::string>& tenant_id,
                       const LockWait& wait = {});
  // Marks the offered rows whose snapshots the listing does not hold.
  Status MarkGone(const Context& ctx, const std::vector<db::OfferedBackup>& offered,
                  const std::vector<ResticSnapshot>& snapshots);
  void RemoveSpoolLeftovers();

  bool CoolingDown(const std::string& tenant_id, int64_t now);
  Status ControlBackup(const Context& ctx, int64_t now);
  Status PruneIfDue(const Context& ctx, int64_t now);
  Result<bool> SettingDue(const Context& ctx, const std::string& key, int64_t now, int64_t period);
  Status WriteSetting(const Context& ctx, const std::string& key, int64_t value);

  db::Queries store_;
  std::shared_ptr<runtime::systemd::Commander> commander_;
  std::shared_ptr<SigningKeySource> keys_;
  Settings settings_;
  Restic restic_;
  std::unique_ptr<httpclient::Client> http_;

  std::binary_semaphore lock_{1};
  std::map<std::string, int64_t> failed_at_;  // under lock_

  // Ends the manual tasks when the service goes away.
  Context stop_ = Context::WithCancel(Context::Background());
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  // Ends of runs the database missed; written until they land or stop_ ends.
  UnrecordedEnds ends_{store_, stop_};
  // The archives being downloaded; their restic runs end with stop_.
  DownloadSpool downloads_{SpoolRoot(), settings_.downloads, stop_};

  ForgetQueue forgets_;
  std::thread forgetter_;
};

}  // namespace steerd::backup
