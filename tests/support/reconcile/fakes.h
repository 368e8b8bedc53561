/*
 * Stands in for the reconciler's outside collaborators, so a test can script their answers and see
 * what was asked. A typical operation saves its argument, goes through Recording::Call, which runs
 * the hook, logs the entry and looks up an injected error, and then returns that error or a canned
 * value. Fakes builds a set over one log and Equip hands the optional ones to a Reconciler. Only
 * the call log and the step observer lock; answers, fail maps and saved arguments are plain
 * fields, so a test must not touch them while another thread is calling the fake.
 */
#pragma once

// Recording fakes of every collaborator of the reconciler. All fakes of one
// test share a CallLog, so tests can check the order of calls across them;
// each entry is "<Interface>.<Operation>" followed by " <argument>" where one
// argument tells calls apart (a slug, a host). A fake fails an operation
// whose name is in its fail map, with that error, and otherwise answers with
// its configured values.

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/sources.h"
#include "reconcile/ports/collaborators.h"
#include "reconcile/reconciler.h"

namespace steerd::reconcile::testing {

// An ordered list of entries that several threads may add to; an entry's position shows its order
// across fakes.
class CallLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(entry));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The entries that start with the prefix, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    // Calls() locks and returns a copy. Locking here as well would deadlock, as the mutex is not
    // recursive.
    for (auto& c : Calls()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "NodeRunner.Stop" finds "NodeRunner.Stop acme".
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Empties the log only; saved arguments, counters and fail maps of the fakes stay as they are.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Shared by the fakes: records the call and answers with the injected error.
class Recording {
 public:
  // The log must not be null, as Call uses it unchecked.
  explicit Recording(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // The key is the full "<Interface>.<Operation>" without the argument, so an error set for
  // "NodeRunner.Stop" hits that operation for every slug until the entry is removed.
  std::map<std::string, Error> fail;  // operation name -> error to answer
  // Called with each call's log entry before it is answered, on the
  // caller's thread: where a test holds the caller at a gate.
  std::function<void(const std::string& entry)> before;

 protected:
  // Operation "NodeRunner.Stop" with argument "acme" logs "NodeRunner.Stop acme"; without an
  // argument the operation stands alone. Failing calls are logged too.
  Status Call(const std::string& op, const std::string& arg = {}) {
    std::string entry = arg.empty() ? op : op + " " + arg;
    // Runs with no lock held and before the entry is logged, so a caller held here is not in the
    // log yet.
    if (before) before(entry);
    log_->Add(std::move(entry));
    // Looked up after the hook has run, so the hook can still set or clear the failure for the
    // very call it holds.
    auto it = fail.find(op);
    if (it != fail.end()) return std::unexpected(it->second);
    return {};
  }
  std::shared_ptr<CallLog> log_;
};

// Specs and keep maps are saved before Call, so started, checked and prunes include attempts that
// then fail.
class FakeNodeRunner : public NodeRunner, public Recording {
 public:
  using Recording::Recording;
  // Answers.
  std::string started_image;                     // StartTenant; empty: the TenantSpec's image
  std::map<std::string, std::string> endpoints;  // Endpoint by tenant id
  std::map<std::string, RuntimeObservation> observations;  // Observation by tenant id
  bool on_image = true;
  // What was asked.
  std::vector<TenantSpec> started;
  std::vector<TenantSpec> checked;  // TenantOnImage
  std::vector<std::map<std::string, std::string>> prunes;

  // Logs the revision but answers by tenant, so it returns the same observation as Observation
  // does.
  Result<RuntimeObservation> ActiveObservation(const Context&, const std::string& tenant_id,
                                               const std::string& revision_id) override {
    if (auto st = Call("NodeRunner.ActiveObservation", revision_id); !st) return Fail(st.error());
    return Observed(tenant_id);
  }
  // A tenant without an entry gets an empty string as a success, unlike a missing observation,
  // which is an error.
  Result<std::string> Endpoint(const Context&, const std::string& tenant_id,
                               const std::string& slug) override {
    if (auto st = Call("NodeRunner.Endpoint", slug); !st) return Fail(st.error());
    auto it = endpoints.find(tenant_id);
    return it == endpoints.end() ? std::string() : it->second;
  }
  Result<RuntimeObservation> Observation(const Context&, const std::string& tenant_id,
                                         const std::string& slug) override {
    // Falls back to the tenant ID when there is no slug, so the entry still tells calls apart.
    if (auto st = Call("NodeRunner.Observation", slug.empty() ? tenant_id : slug); !st) {
      return Fail(st.error());
    }
    return Observed(tenant_id);
  }
  // The log entry carries no argument; what was to be kept is found in prunes.
  Status Prune(const Context&, const std::map<std::string, std::string>& keep) override {
    prunes.push_back(keep);
    return Call("NodeRunner.Prune");
  }
  Status Seed(const Context&, const std::string& slug) override {
    return Call("NodeRunner.Seed", slug);
  }
  Result<std::string> StartTenant(const Context&, const TenantSpec& spec) override {
    started.push_back(spec);
    if (auto st = Call("NodeRunner.StartTenant", spec.Slug); !st) return Fail(st.error());
    return started_image.empty() ? spec.DesiredImage : started_image;
  }
  Status Stop(const Context&, const std::string& slug) override {
    return Call("NodeRunner.Stop", slug);
  }
  Result<bool> TenantOnImage(const Context&, const TenantSpec& spec) override {
    checked.push_back(spec);
    if (auto st = Call("NodeRunner.TenantOnImage", spec.Slug); !st) return Fail(st.error());
    return on_image;
  }
  Status WaitReady(const Context&, const std::string& slug) override {
    return Call("NodeRunner.WaitReady", slug);
  }

 private:
  // Shared by both observation calls. A tenant with no configured observation is reported as not
  // running, so tests must fill the map for each tenant expected to run.
  Result<RuntimeObservation> Observed(const std::string& tenant_id) {
    auto it = observations.find(tenant_id);
    if (it == observations.end()) return Fail("no generation of " + tenant_id + " runs");
    return it->second;
  }
};

class FakeRouteEnsurer : public RouteEnsurer, public Recording {
 public:
  using Recording::Recording;
  // Holds every route asked for, in order, with repeats and failed attempts; the log keeps only
  // the host.
  std::vector<RouteSpec> routes;
  Status EnsureRoute(const Context&, const RouteSpec& route) override {
    routes.push_back(route);
    return Call("RouteEnsurer.EnsureRoute", route.Host);
  }
};

class FakeMailEnsurer : public MailEnsurer, public Recording {
 public:
  using Recording::Recording;
  Status EnsureAddress(const Context&, const std::string&, const std::string& slug) override {
    return Call("MailEnsurer.EnsureAddress", slug);
  }
};

class FakeEdgeSyncer : public EdgeSyncer, public Recording {
 public:
  using Recording::Recording;
  // Fail only the n-th Sync (1-based); 0: as the fail map says.
  int fail_sync_call = 0;
  Error sync_error{"edge down"};
  int syncs = 0;
  Status AwaitRoute(const Context&, const std::string& host) override {
    return Call("EdgeSyncer.AwaitRoute", host);
  }
  Status Sync(const Context&) override {
    // Counted before the comparison below, which makes the first call number 1, so a
    // fail_sync_call of 0 matches none.
    ++syncs;
    auto st = Call("EdgeSyncer.Sync");
    // Call has already run, so the chosen sync is logged and gated like the others, and sync_error
    // replaces whatever the fail map said. With fail_sync_call 2, the first and third syncs still
    // follow the map.
    if (fail_sync_call == syncs) return std::unexpected(sync_error);
    return st;
  }
};

// Several of these can share one log, told apart by name in the entry. The fail keys leave the
// name out, but each object has its own map, so a failure can be set for one alone.
class FakeAuxiliary : public AuxiliaryReconciler, public Recording {
 public:
  FakeAuxiliary(std::shared_ptr<CallLog> log, std::string name)
      : Recording(std::move(log)), name_(std::move(name)) {}
  Status Commit(const Context&) override { return Call("Auxiliary.Commit", name_); }
  Status Reconcile(const Context&) override { return Call("Auxiliary.Reconcile", name_); }

 private:
  std::string name_;
};

class FakeTenantDBManager : public TenantDBManager, public Recording {
 public:
  using Recording::Recording;
  ImportRecord captured{{{"import_job", "1\tdone"}}};
  std::vector<ImportRecord> restored;

  // Depends on the slug alone, so describing, ensuring and resetting agree on one database, and a
  // test can compute the expected value without an instance. Slug "acme" gives "t_acme".
  static TenantDB For(const std::string& slug) {
    return TenantDB{"main", "t_" + slug, "postgres://t_" + slug + ":pw@db/t_" + slug,
                    "postgres://t_" + slug + ":pw@db-direct/t_" + slug};
  }
  // Neither logged nor able to fail; the same tenant ID gives the same key.
  std::string AccessSigningKey(const std::string& tenant_id) override {
    return "signing-key-" + tenant_id;
  }
  Result<ImportRecord> CaptureImportRecord(const Context&, const std::string&,
                                           const std::string& slug) override {
    if (auto st = Call("TenantDBManager.CaptureImportRecord", slug); !st) return Fail(st.error());
    return captured;
  }
  TenantDB DescribeDatabase(const std::string&, const std::string& slug) override {
    // The return type has no room for an error, so this writes to the log directly; neither the
    // fail map nor the before hook applies.
    log_->Add("TenantDBManager.DescribeDatabase " + slug);
    return For(slug);
  }
  Status DropDatabase(const Context&, const std::string&, const std::string& slug) override {
    return Call("TenantDBManager.DropDatabase", slug);
  }
  Result<TenantDB> EnsureDatabase(const Context&, const std::string&,
                                  const std::string& slug) override {
    if (auto st = Call("TenantDBManager.EnsureDatabase", slug); !st) return Fail(st.error());
    return For(slug);
  }
  Result<TenantDB> ResetDatabase(const Context&, const std::string&,
                                 const std::string& slug) override {
    if (auto st = Call("TenantDBManager.ResetDatabase", slug); !st) return Fail(st.error());
    return For(slug);
  }
  Status RestoreImportRecord(const Context&, const std::string&, const std::string& slug,
                             const ImportRecord& record) override {
    // Kept before the call is answered, so a restore that fails still shows the record it was
    // given.
    restored.push_back(record);
    return Call("TenantDBManager.RestoreImportRecord", slug);
  }
};

// Keys derive from the tenant ID, so all three ways of asking give the same one. Nothing is
// remembered: a revoked tenant is still answered with its key, and tests see revocation in the
// log.
class FakeOpenAIIssuer : public OpenAIIssuer, public Recording {
 public:
  using Recording::Recording;
  Result<std::string> CredentialFor(const Context&, const std::string& tenant_id,
                                    const std::string& slug, const std::string&) override {
    if (auto st = Call("OpenAIIssuer.CredentialFor", slug); !st) return Fail(st.error());
    return "sk-" + tenant_id;
  }
  // Answers for no holder while "OpenAIIssuer.StoredCredentials" fails.
  CredentialKeys StoredCredentials(const Context&,
                                   const std::vector<CredentialHolder>& holders) override {
    CredentialKeys keys;
    // The number of holders is the argument, so asking for two logs
    // "OpenAIIssuer.StoredCredentials 2". An injected error can only show as an empty result,
    // since the return type carries none.
    if (!Call("OpenAIIssuer.StoredCredentials", std::to_string(holders.size()))) return keys;
    for (const auto& h : holders) keys[h.TenantID] = "sk-" + h.TenantID;
    return keys;
  }
  Result<std::string> EnsureCredential(const Context&, const std::string& tenant_id,
                                       const std::string& slug, const std::string&) override {
    if (auto st = Call("OpenAIIssuer.EnsureCredential", slug); !st) return Fail(st.error());
    return "sk-" + tenant_id;
  }
  Status RevokeCredential(const Context&, const std::string&, const std::string& slug,
                          const std::string&) override {
    return Call("OpenAIIssuer.RevokeCredential", slug);
  }
  Status RevokeUnrecorded(const Context&, const std::string& slug, const std::string&) override {
    return Call("OpenAIIssuer.RevokeUnrecorded", slug);
  }
};

class FakeBackupRunner : public BackupRunner, public Recording {
 public:
  using Recording::Recording;
  std::string promote_ref = "a1b2c3d4";
  // What each tenant's daemon was given, by endpoint: the contents of every
  // archive handed to it, read when it was handed over.
  std::map<std::string, std::vector<std::string>> received;
  Status ForgetTenant(const Context&, const std::string& tenant_id) override {
    return Call("BackupRunner.ForgetTenant", tenant_id);
  }
  Status LoadArchive(const Context&, const std::string&, const std::string& endpoint,
                     const std::string& archive_path) override {
    // An injected error returns before the file is opened, so received holds successful handovers
    // only.
    auto st = Call("BackupRunner.LoadArchive", endpoint);
    if (!st) return st;
    // A missing file is an error, so a caller that removes its archive before handing it over is
    // noticed.
    std::ifstream in(archive_path, std::ios::binary);
    if (!in) return Fail("hand over archive: open " + archive_path + ": no such file");
    // Copies the whole file unchanged. Several archives for one endpoint are appended in order,
    // and an empty file leaves an empty string.
    received[endpoint].emplace_back(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    return {};
  }
  Status PreImportBackup(const Context&, const std::string& tenant_id) override {
    return Call("BackupRunner.PreImportBackup", tenant_id);
  }
  Result<std::string> PromoteArchive(const Context&, const std::string& trial) override {
    if (auto st = Call("BackupRunner.PromoteArchive", trial); !st) return Fail(st.error());
    return promote_ref;
  }
  // Only the copy is logged; the other arguments are dropped.
  Status ReplayErasures(const Context&, const std::string&, const std::string& copy,
                        const std::string&) override {
    return Call("BackupRunner.ReplayErasures", copy);
  }
};

class FakeSnapshotRestorer : public SnapshotRestorer, public Recording {
 public:
  using Recording::Recording;
  // The answer; without an archive path the fake restores as the real one
  // does: a fresh spool directory per slug holding "backup.zip" with the
  // contents of archives[snapshot ref], or "archive of <ref>", and the
  // answer's pin.
  SnapshotRestoreResult result;
  std::map<std::string, std::string> archives;
  // Where the spool directories are made; one per fake, removed with it.
  std::string root = [] {
    // The process ID keeps parallel test processes apart and the serial keeps fakes within one
    // process apart. Only the path is made here; the directory appears with the first restore.
    static std::atomic<int> serial{0};
    return (std::filesystem::temp_directory_path() /
            fmt::format("steerd-restorer-{}-{}", ::getpid(), serial++))
        .string();
  }();
  ~FakeSnapshotRestorer() override {
    // The error code overload reports failure instead of throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::vector<SnapshotRestoreRequest> requests;
  Result<SnapshotRestoreResult> RestoreSnapshot(const Context&,
                                                const SnapshotRestoreRequest& req) override {
    requests.push_back(req);
    if (auto st = Call("SnapshotRestorer.RestoreSnapshot", req.Slug); !st) {
      return Fail(st.error());
    }
    // A configured archive path is returned as it stands, and no file is written.
    if (!result.ArchivePath.empty()) return result;
    std::string spool = root + "/.snapshot" + req.Slug;
    // Clears what an earlier restore of the same slug left, so the directory holds just the new
    // archive. A path returned earlier for that slug then leads to the new contents.
    std::filesystem::remove_all(spool);
    std::filesystem::create_directories(spool);
    auto it = archives.find(req.SnapshotRef);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned.
    std::ofstream(spool + "/backup.zip", std::ios::binary)
        << (it == archives.end() ? "archive of " + req.SnapshotRef : it->second);
    return SnapshotRestoreResult{result.ImagePin, spool + "/backup.zip", spool};
  }
};

// Not part of Fakes; a test that lists tags makes its own, and can give it the same log.
class FakePreviewTagLister : public PreviewTagLister, public Recording {
 public:
  using Recording::Recording;
  std::vector<std::string> tags;
  Result<std::vector<std::string>> ListTags(const Context&) override {
    if (auto st = Call("PreviewTagLister.ListTags"); !st) return Fail(st.error());
    return tags;
  }
};

class FakePreviewBranchLister : public PreviewBranchLister, public Recording {
 public:
  using Recording::Recording;
  std::vector<std::string> branches;
  Result<std::vector<std::string>> ListBranches(const Context&) override {
    if (auto st = Call("PreviewBranchLister.ListBranches"); !st) return Fail(st.error());
    return branches;
  }
};

// Takes no part in the call log; it keeps its own list of finished steps, in the order they were
// reported.
class FakeStepObserver : public metrics::StepObserver {
 public:
  struct Observation {
    Duration elapsed;
    bool failed;
    std::string error;
  };
  // Open to direct access without the lock; use Seen() while steps may still be reported.
  std::vector<Observation> seen;
  void ObserveStep(std::chrono::nanoseconds elapsed, const Status& result) override {
    std::lock_guard lock(mu_);
    // The message is read only on failure, because a successful result holds no error.
    seen.push_back({elapsed, !result, result ? "" : result.error().Message()});
  }
  std::vector<Observation> Seen() {
    std::lock_guard lock(mu_);
    return seen;
  }

 private:
  std::mutex mu_;
};

// One of each fake over one call log.
struct Fakes {
  // Must stay the first member: members are initialised in order of declaration, and each fake
  // below takes this log.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeNodeRunner> node = std::make_shared<FakeNodeRunner>(log);
  std::shared_ptr<FakeRouteEnsurer> routes = std::make_shared<FakeRouteEnsurer>(log);
  std::shared_ptr<FakeMailEnsurer> mail = std::make_shared<FakeMailEnsurer>(log);
  std::shared_ptr<FakeEdgeSyncer> edge = std::make_shared<FakeEdgeSyncer>(log);
  std::shared_ptr<FakeTenantDBManager> dbmgr = std::make_shared<FakeTenantDBManager>(log);
  std::shared_ptr<FakeOpenAIIssuer> openai = std::make_shared<FakeOpenAIIssuer>(log);
  std::shared_ptr<FakeBackupRunner> backups = std::make_shared<FakeBackupRunner>(log);
  std::shared_ptr<FakeSnapshotRestorer> snapshots = std::make_shared<FakeSnapshotRestorer>(log);

  // The optional collaborators every plan needs, and a storage purger that
  // records "purge <slug>" and fails with "purge: busy" while *purge_fails.
  void Equip(Reconciler& r, const bool* purge_fails = nullptr) const {
    // The node, route, mail and edge fakes are not passed here. The purger shares ownership of the
    // log, but purge_fails is a plain pointer read at each purge: a test can flip the flag midway,
    // and it must outlive the last purge.
    r.WithTenantDB(dbmgr)
        .WithOpenAI(openai)
        .WithBackups(backups)
        .WithSnapshots(snapshots)
        .WithStoragePurger(
            [log = log, purge_fails](const Context&, const std::string& slug) -> Status {
              // Logged before the failure check, so a refused purge shows too. This goes past
              // Recording, so no fail map or hook applies.
              log->Add("purge " + slug);
              if (purge_fails && *purge_fails) return Fail("purge: busy");
              return {};
            });
  }
};

}  // namespace steerd::reconcile::testing
