/*
 * Takes tenant backups into the restic repository and reads their archives back out. A backup
 * holds lock_, gets a row marked running, obtains its zip from a Source (pulled from the tenant's
 * admin endpoint or uploaded), is checked in the tenant's spool directory, goes to restic and has
 * its end recorded. Scheduled, pre-import, promote and pushed backups do this on the caller's
 * thread, while a manual one carries the lock into a thread kept in tasks_. Reading an archive
 * back goes through downloads_ and does not take lock_ here. ClearLeftovers empties the whole
 * spool, so it has to run before any of this starts.
 */
#include "backup/service.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backup/control_dump.h"
#include "backup/file_io.h"
#include "core/id.h"
#include "core/log.h"
#include "core/tenant_kind.h"
#include "core/text.h"
#include "core/utf8.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "httpclient/client.h"
#include "token/service.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;

// Bounds both the error text Fetch keeps of a tenant's answer and the client's max_body_bytes.
constexpr size_t kProblemBytes = 8192;
constexpr std::string_view kZip = "application/zip";

// Backup rows take random (version 4) ids.
std::string NewRandomUUID() {
  auto raw = crypto::RandomBytes(16);
  if (!raw) {
    LogLine("backup: random source failed: " + raw.error().Message());
    std::abort();
  }
  std::string b = std::move(*raw);
  // Byte 6 gets version 4 in its high half and byte 8 the variant in its top two bits: 0xff
  // becomes 0x4f and 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = crypto::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Removes a path when the scope ends, whatever the outcome.
struct RemoveOnExit {
  // May be a file or a directory. A path that is already gone is no error, and other errors are
  // dropped, since a destructor must not throw.
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Drops parameters and case, so "Application/ZIP; x=1" compares equal to kZip. Without a semicolon
// find gives npos and the whole text is kept.
std::string MediaType(std::string_view content_type) {
  return ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

}  // namespace

// The purpose travels only as the token's id; subject and claim are the same for each purpose. The
// caller passes the time in.
Result<std::string> MintServiceToken(const std::string& signing_key, std::string_view purpose,
                                     std::chrono::system_clock::time_point now) {
  token::Request req;
  req.key = signing_key;
  req.subject = "urn:vyr:service:steerd";
  req.claims = {"backup:write"};
  req.id = std::string(purpose);
  req.now = now;
  return token::Mint(req);
}

// Takes the first non-empty text of detail, title and the whole body: a title "Busy" beside a
// blank detail gives "Busy".
std::string ProblemText(std::string_view raw) {
  // Kept to its first bytes, the body may end inside a character; and a
  // tenant may answer any bytes at all.
  const std::string body = ValidUtf8(raw);
  // With exceptions turned off, a body that is no JSON, or was cut short, comes back discarded and
  // is then used as plain text.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>()))
                                              : std::string();
    };
    if (auto d = text("detail"); !d.empty()) return d;
    if (auto t = text("title"); !t.empty()) return t;
  }
  return std::string(TrimSpace(body));
}

// Where an archive comes from: it writes backup.zip and names the release
// the tenant ran (empty for a pushed archive).
struct Service::Source {
  std::function<Result<ReleasePin>(const Context& ctx, const std::string& dest)> write;
};

// What Complete needs once the snapshot is stored: the summary and digest go into the row, and the
// manifest's retention_years decides what is kept.
struct Service::Outcome {
  ResticSummary summary;
  std::string digest;
  Manifest manifest;
};

Service::Service(db::Queries store, std::shared_ptr<runtime::systemd::Commander> commander,
                 std::shared_ptr<SigningKeySource> keys, Settings settings)
    : store_(store),
      commander_(std::move(commander)),
      keys_(std::move(keys)),
      settings_(std::move(settings)),
      restic_(commander_, ResticSettings{settings_.repository, settings_.password, settings_.env,
                                         settings_.retry_lock}),
      http_(std::make_unique<httpclient::Client>(httpclient::Options{
          .timeout = settings_.fetch_timeout, .max_body_bytes = kProblemBytes})) {
  now_millis = [] { return NowMillis(); };
  // Started last, when now_millis is set and all members are constructed, because the loop uses
  // this object from its own thread.
  forgetter_ = std::thread([this] { ForgetLoop(); });
}

// stop_ is cancelled before the joins because the contexts of manual backups derive from it;
// joining first could last as long as their manual_timeout.
Service::~Service() {
  stop_.Cancel();
  forgets_.Stop();
  forgetter_.join();
  WaitManual();
}

// tasks_mu_ is held during the joins, so a task must never take it itself or both would wait
// forever.
void Service::WaitManual() {
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // joins
}

// The slug becomes a path component that BackupTenant deletes recursively, so it has to pass
// CheckSlugForPath first.
std::string Service::SpoolDir(const std::string& slug) const {
  return (fs::path(SpoolRoot()) / slug).string();
}

std::string Service::SpoolRoot() const {
  return (fs::path(settings_.storage_root) / ".spool").string();
}

// Records the backup as running. Callers hold lock_ and pass the row on to Complete, which records
// its end. A hosted tenant without storage is refused before any row is written.
Result<db::Backup> Service::Begin(const Context& ctx, const db::Tenant& t, std::string_view kind) {
  auto storage = store_.storage.GetStorageByTenant(ctx, t.ID);
  if (!storage) {
    const bool missing = storage.error().Is(ErrorKind::kNoRows);
    // A self-hosted tenant keeps its data itself; its storage row may never
    // exist. A hosted one without it has not been provisioned yet: the
    // caller asked too early, which is no fault of this host.
    if (missing && ParseHostingKind(t.HostingKind) != HostingKind::kSelfHost) {
      return Fail(Error(fmt::format("tenant {} has no storage yet, so there is nothing to back "
                                    "up; try again once it is provisioned",
                                    t.Slug))
                      .As(ErrorKind::kConflict)
                      .Wrap("load storage"));
    }
    if (!missing) return Wrap(storage.error(), "load storage");
  }
  const int64_t now = now_millis();
  db::CreateBackupParams p;
  p.ID = NewRandomUUID();
  p.TenantID = t.ID;
  p.Kind = std::string(kind);
  p.StartedAt = now;
  p.Status = "running";
  p.CreatedAt = now;
  auto row = store_.backups.CreateBackup(ctx, p);
  if (!row) return Wrap(row.error(), "record backup");
  return row;
}

// Puts three files into one snapshot: the archive, the ledger extracted from it and the release it
// came from. The manifest is read and judged before restic runs, so an archive that fails those
// checks never becomes a snapshot. The row is not touched here; Complete records either result.
Result<Service::Outcome> Service::BackupTenant(const Context& ctx, const db::Tenant& t,
                                               std::string_view kind, const Source& source,
                                               const LockWait& wait) {
  if (auto s = CheckSlugForPath(t.Slug); !s) return std::unexpected(s.error());
  const std::string dir = SpoolDir(t.Slug);
  std::error_code ec;
  // A process that was killed never ran its cleanup, so the directory may still hold files of that
  // backup.
  fs::remove_all(dir, ec);
  RemoveOnExit cleanup{dir};
  if (auto s = MakePrivateDir(fs::path(dir).parent_path().string()); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = MakePrivateDir(dir); !s) return std::unexpected(s.error());
  const std::string zip = (fs::path(dir) / kArchiveName).string();
  const std::string ledger = (fs::path(dir) / kLedgerName).string();
  const std::string release = (fs::path(dir) / kReleaseName).string();

  auto pin = source.write(ctx, zip);
  if (!pin) return std::unexpected(pin.error());
  auto manifest = ReadArchiveManifest(zip);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto s = Restorable(*manifest); !s) return std::unexpected(s.error());
  // Computed on the spooled zip that restic is about to store, and later recorded in the row.
  auto digest = FileDigest(zip);
  if (!digest) return std::unexpected(digest.error());
  if (auto s = ExtractLedger(zip, ledger, manifest->erasure_max_seq); !s) {
    return std::unexpected(s.error());
  }
  // For a pushed archive the pin is empty, so no image is named here.
  if (auto s = WriteRelease(release, pin->image_ref, pin->digest); !s) {
    return std::unexpected(s.error());
  }
  // ApplyRetention and MarkForgotten list by the tenant tag, and retention looks for a kind tag to
  // hold safety backups. The spelling here has to match theirs, or those snapshots are no longer
  // found.
  auto sum =
      restic_.Backup(ctx, {zip, ledger, release},
                     {"tenant=" + t.ID, "slug=" + t.Slug, "kind=" + std::string(kind)}, wait);
  if (!sum) return Wrap(sum.error(), "restic backup");
  return Outcome{*sum, *digest, *manifest};
}

// Runs the backup, records its end whichever way it went, and applies retention only after a
// success that was recorded. Gives the snapshot id.
Result<std::string> Service::Complete(const Context& ctx, const db::Tenant& t,
                                      const db::Backup& row, std::string_view kind,
                                      const Source& source, const LockWait& wait) {
  auto out = BackupTenant(ctx, t, kind, source, wait);
  const int64_t now = now_millis();
  if (!out) {
    // Holds the time of the tenant's latest failure until a backup succeeds. The callers' hold on
    // lock_ covers this change and the erase below.
    failed_at_[t.ID] = now;
    const Error& err = out.error();
    // Record is not given ctx, so a backup that failed through cancellation or a timeout can still
    // have its end written.
    auto fin = ends_.Record(t.ID, {row.ID, now, "failed", std::nullopt, "", err.Message(), ""});
    Logf("backup: tenant {} ({}) {} failed: {}", t.Slug, t.ID, kind, err.Message());
    // Both errors are returned: the backup's own cause must not be lost because the row could not
    // be updated as well.
    if (!fin) return Fail(Error::Join({err, fin.error()}));
    return std::unexpected(err);
  }
  failed_at_.erase(t.ID);
  const auto& sum = out->summary;
  // Recording the end also stamps the tenant's storage row.
  auto fin = ends_.Record(
      t.ID, {row.ID, now, "ok", sum.bytes_processed, sum.snapshot_id, std::nullopt, out->digest});
  // The snapshot is already stored at this point, yet the call fails and retention is skipped,
  // because the row does not say so.
  if (!fin) return Wrap(fin.error(), "record backup result");
  const Manifest& m = out->manifest;
  Logf("backup: tenant {} ({}) {} snapshot {} ({} bytes, {}, goose {}, {} blobs)", t.Slug, t.ID,
       kind, sum.snapshot_id, sum.bytes_processed, m.binary_version, m.goose_version,
       m.blobs_referenced);
  // The snapshot is stored and the row says so: a failed retention only
  // leaves extra snapshots for the next run to judge, so it must not turn a
  // stored backup into a reported failure.
  if (auto s = ApplyRetention(ctx, t, m.retention_years, wait); !s) {
    Logf("backup: tenant {} ({}) retention: {}", t.Slug, t.ID, s.error().Message());
  }
  return sum.snapshot_id;
}

// Streams the answer to disk instead of holding it in memory. The sink opens dest at the first
// chunk of a 200 answer with the right type; for any other status it collects the start of the
// body as error text.
Status Service::Fetch(const Context& ctx, const AdminCall& call, const std::string& dest) {
  httpclient::Request req{.url = "http://" + call.endpoint + "/v1/admin/backup"};
  req.headers.Set("Authorization", "Bearer " + call.token);
  req.headers.Set("Accept", std::string(kZip));

  // The sink can only stop the transfer with a Status, so it leaves the exact cause in these
  // variables for the code after Do.
  std::optional<File> file;
  std::optional<Error> spool_error;
  std::optional<std::string> wrong_type;
  std::string problem;
  auto check_type = [&](const http::Headers& h) -> Status {
    if (auto mt = MediaType(h.Get("Content-Type")); mt != kZip) {
      wrong_type = mt;
      return Fail("unexpected media type");
    }
    return {};
  };
  req.body_sink = [&](int status, const http::Headers& h, std::string_view chunk) -> Status {
    if (status != 200) {
      // With 8000 bytes held, a chunk of 500 adds its first 192. Once the text is full the room is
      // 0 and later chunks add nothing, but the transfer goes on so that the status can be
      // reported.
      problem.append(chunk.substr(0, kProblemBytes - std::min(kProblemBytes, problem.size())));
      return {};
    }
    if (!file) {
      if (auto s = check_type(h); !s) return s;
      auto f = CreatePrivate(dest);
      if (!f) {
        spool_error = f.error();
        return Fail(f.error());
      }
      file = std::move(*f);
    }
    if (auto s = file->WriteAll(chunk); !s) {
      spool_error = s.error().Wrap("spool backup");
      return s;
    }
    return {};
  };
  auto resp = http_->Do(ctx, req);
  const auto type_error = [&] {
    return Fail(
        fmt::format("fetch backup: tenant answered {}, want {}", wrong_type.value_or(""), kZip));
  };
  // The sink's own causes are looked at before resp, whose error would otherwise hide why the
  // transfer was stopped.
  if (wrong_type) return type_error();
  if (spool_error) return Fail(*spool_error);
  if (!resp) return Wrap(resp.error(), "fetch backup");
  if (resp->status != 200) {
    std::string line = fmt::format("{} {}", resp->status, resp->reason);
    line = std::string(TrimSpace(line));
    auto text = ProblemText(problem);
    return Fail(fmt::format("fetch backup: {}", text.empty() ? line : line + ": " + text));
  }
  if (!file) {  // an empty body: still the type must be right
    if (auto s = check_type(resp->headers); !s) return type_error();
    // The sink had no chunk to open the file for, so an empty one is made here and BackupTenant's
    // manifest check decides about it.
    auto f = CreatePrivate(dest);
    if (!f) return std::unexpected(f.error());
    file = std::move(*f);
  }
  // Closing can still report a failed write, so its status is the result of the whole fetch.
  return file->Close();
}

// Gives the image reference and digest of the revision that CallRunning found active right before
// the request, so the stored release belongs to the endpoint that was called.
Result<std::pair<std::string, std::string>> Service::Pull(const Context& ctx, const db::Tenant& t,
                                                          const std::string& dest) {
  auto call = CallRunning(ctx, t.ID, "control-backup");
  if (!call) return std::unexpected(call.error());
  if (auto s = Fetch(ctx, *call, dest); !s) return std::unexpected(s.error());
  return std::make_pair(call->revision.ImageRef, call->revision.ImageDigest);
}

namespace {

// An unknown id becomes kNotFound with the id in its text, which callers can tell apart from a
// database failure.
Result<db::Tenant> LoadTenant(db::Queries& q, const Context& ctx, const std::string& id) {
  auto t = q.tenants.GetTenant(ctx, id);
  if (t) return t;
  if (t.error().Is(ErrorKind::kNoRows)) {
    return Fail(Error::Of(ErrorKind::kNotFound, "tenant " + id).Wrap("load tenant"));
  }
  return Wrap(t.error(), "load tenant");
}

}  // namespace

// Waits for the lock under ctx, where StartManual and Receive try once and answer
// ErrBackupRunning. An empty id without an error means that a scheduled backup was skipped.
Result<std::string> Service::RunLocked(const Context& ctx, const std::string& tenant_id,
                                       std::string_view kind) {
  if (settings_.repository.empty()) return Fail(ErrRepositoryNotConfigured());
  Lock lock(lock_);
  if (auto s = lock.Take(ctx); !s) return std::unexpected(s.error());
  // Loaded only with the lock held, because the tenant may have been changed or stopped during the
  // wait.
  auto t = LoadTenant(store_, ctx, tenant_id);
  if (!t) return std::unexpected(t.error());
  // A scheduled backup of a tenant that is not running is passed over without a row. The other
  // kinds go on to CallRunning, where a stopped tenant makes the backup fail and leaves a failed
  // row.
  if (kind == kScheduled) {
    if (auto s = CheckRunning(ctx, *t, true); !s) {
      if (!s.error().IsSentinel(ErrTenantNotRunning())) return std::unexpected(s.error());
      Logf("backup: {}; skipping scheduled backup", s.error().Message());
      return std::string();
    }
  }
  auto row = Begin(ctx, *t, kind);
  if (!row) return std::unexpected(row.error());
  Source pull{[&](const Context& c, const std::string& dest) -> Result<ReleasePin> {
    auto pin = Pull(c, *t, dest);
    if (!pin) return std::unexpected(pin.error());
    return ReleasePin{pin->first, pin->second};
  }};
  return Complete(ctx, *t, *row, kind, pull);
}

// Drops the snapshot id, so a skipped scheduled backup looks like a success to the caller.
Status Service::Run(const Context& ctx, const std::string& tenant_id, std::string_view kind) {
  auto r = RunLocked(ctx, tenant_id, kind);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Service::PreImportBackup(const Context& ctx, const std::string& tenant_id) {
  return Run(ctx, tenant_id, kPreImport);
}

Result<std::string> Service::PromoteArchive(const Context& ctx,
                                            const std::string& trial_tenant_id) {
  return RunLocked(ctx, trial_tenant_id, kPromote);
}

// Answers with the running row while the backup continues on its own thread. What is refused here
// reaches the caller as an error; a later failure shows only in the row and the log.
Result<db::Backup> Service::StartManual(const Context& ctx, const std::string& tenant_id) {
  if (settings_.repository.empty()) return Fail(ErrRepositoryNotConfigured());
  auto t = LoadTenant(store_, ctx, tenant_id);
  if (!t) return std::unexpected(t.error());
  // Whatever else runs: a tenant that does not run is never backed up on
  // request (its pull checks again).
  if (auto s = CheckRunning(ctx, *t, true); !s) return std::unexpected(s.error());
  Lock lock(lock_);
  if (!lock.TryTake()) return Fail(ErrBackupRunning());
  auto row = Begin(ctx, *t, kManual);
  if (!row) return std::unexpected(row.error());

  std::lock_guard tasks(tasks_mu_);
  tasks_.clear();  // earlier manual tasks have ended or are just releasing the lock
  // The thread works on its own copies of tenant and row, as this call's locals are gone by then.
  // The lock moves in with them, so lock_ stays held until the backup ends.
  tasks_.emplace_back([this, t = *t, row = *row, held = std::move(lock)]() mutable {
    // Not the request's cancellation: the answer has gone out by now.
    auto ctx = Context::WithTimeout(stop_, settings_.manual_timeout);
    Source pull{[&](const Context& c, const std::string& dest) -> Result<ReleasePin> {
      auto pin = Pull(c, t, dest);
      if (!pin) return std::unexpected(pin.error());
      return ReleasePin{pin->first, pin->second};
    }};
    auto r = Complete(ctx, t, row, kManual, pull);
    if (!r) Logf("backup: tenant {} ({}) manual: {}", t.Slug, t.ID, r.error().Message());
    // Moved into a local so that the lock is let go when this body ends, not whenever the closure
    // is destroyed.
    Lock release = std::move(held);
  });
  return row;
}

// Stores an archive the caller sends and answers only when the backup has ended. No tenant is
// called, so it need not be running.
Result<db::Backup> Service::Receive(const Context& ctx, const std::string& tenant_id,
                                    const ArchiveBody& body) {
  if (settings_.repository.empty()) return Fail(ErrRepositoryNotConfigured());
  auto t = LoadTenant(store_, ctx, tenant_id);
  if (!t) return std::unexpected(t.error());

  // The upload lands on disk before the lock is tried, so a slow sender
  // never holds up the scheduled backups.
  const std::string incoming_dir = SpoolRoot();
  if (auto s = MakePrivateDir(incoming_dir); !s) return std::unexpected(s.error());
  // The random name keeps uploads that arrive together apart, and lying outside the tenant's own
  // directory keeps the file from being deleted when BackupTenant empties that.
  const std::string upload =
      (fs::path(incoming_dir) / (".upload-" + NewRandomUUID() + ".zip")).string();
  // Removes the upload on each early return; after the rename below nothing is left at this path.
  RemoveOnExit cleanup{upload};
  {
    auto f = CreatePrivate(upload);
    if (!f) return std::unexpected(f.error());
    std::string buf(256 * 1024, '\0');
    for (;;) {
      // The body fills the buffer and returns how much it wrote, 0 marking the end, so memory use
      // stays at 256 KiB for any archive size.
      auto n = body(buf.data(), buf.size());
      if (!n) return Wrap(n.error(), "spool backup");
      if (*n == 0) break;
      if (auto s = f->WriteAll(std::string_view(buf.data(), *n)); !s) {
        return Wrap(s.error(), "spool backup");
      }
    }
    if (auto s = f->Close(); !s) return std::unexpected(s.error());
  }

  Lock lock(lock_);
  if (!lock.TryTake()) return Fail(ErrBackupRunning());
  // Counted from here, so a slow upload does not use up the time allowed for a busy repository.
  // Backup and retention share this one bound.
  const LockWait wait = RequestWait();
  auto row = Begin(ctx, *t, kPushed);
  if (!row) return std::unexpected(row.error());
  Source pushed{[&](const Context&, const std::string& dest) -> Result<ReleasePin> {
    std::error_code ec;
    // Both paths lie below the spool root, so the archive is moved without a copy; a rename across
    // file systems would fail.
    fs::rename(upload, dest, ec);
    if (ec) return Fail(fmt::format("spool backup: {}", ec.message()));
    return ReleasePin{};
  }};
  auto done = Complete(ctx, *t, *row, kPushed, pushed, wait);
  if (!done) return std::unexpected(done.error());
  // Read again because the row from Begin still says running.
  return store_.backups.GetBackup(ctx, row->ID);
}

Status Service::ResticRestore(const Context& ctx, const std::string& ref,
                              const std::string& target) {
  return restic_.Restore(ctx, ref, target);
}

// Finds the archive in the snapshot first, for its path and size, then hands downloads_ a function
// that streams it.
Result<std::shared_ptr<SpooledArchive>> Service::SpoolArchive(const Context& ctx,
                                                              const std::string& tenant_id,
                                                              const std::string& ref) {
  if (settings_.repository.empty()) return Fail(ErrRepositoryNotConfigured());
  if (TrimSpace(ref).empty()) {
    return Fail(ErrNoArchive().Append("that backup has no snapshot to read"));
  }
  // Taken before restic is asked for anything, so a refused download costs no restic run.
  auto place = downloads_.Take(tenant_id);
  if (!place) return std::unexpected(place.error());
  const LockWait wait = RequestWait();
  auto file = restic_.SnapshotFile(ctx, ref, kArchiveName, wait);
  if (!file) return std::unexpected(file.error());
  // A negative size is raised to 0 before the cast, which would turn -1 into 18446744073709551615.
  // The function holds copies of ref, path and wait, so it does not depend on this call's locals.
  return downloads_.Start(ctx, std::move(*place),
                          static_cast<uint64_t>(std::max<int64_t>(file->size, 0)),
                          [this, ref, path = file->path, wait](
                              const Context& run, const runtime::systemd::OutputSink& sink) {
                            return restic_.Dump(run, ref, path, sink, wait);
                          });
}

// Gives a fixed instant, not a duration, so commands given the same wait share it: with 20 seconds
// allowed, a listing that waited 15 leaves 5 to the dump.
LockWait Service::RequestWait() const {
  return LockWait::Until(std::chrono::steady_clock::now() + settings_.request_lock_wait);
}

void Service::RemoveSpoolLeftovers() {
  const fs::path spool = SpoolRoot();
  std::error_code ec;
  // A spool that does not exist sets ec, and the loop ends before its first step.
  for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    // Has an error code of its own, so one path that cannot be removed is logged and the walk goes
    // on to the next.
    fs::remove_all(it->path(), rm);
    if (rm) {
      Logf("backup: remove {}: {}", it->path().string(), rm.message());
    } else {
      Logf("backup: removed {} left by an earlier process", it->path().string());
    }
  }
}

// Does nothing without a repository. Spool files that cannot be removed are only logged, so the
// status returned is that of Unlock.
Status Service::ClearLeftovers(const Context& ctx) {
  if (settings_.repository.empty()) return {};
  // Nothing of this process runs yet: whatever the spool holds is a pulled
  // or uploaded archive of a backup that never finished.
  RemoveSpoolLeftovers();
  for (const auto& path : RemoveAbandonedControlDumps()) {
    Logf("backup: removed {} left by an earlier process", path);
  }
  return restic_.Unlock(ctx);
}

}  // namespace steerd::backup
