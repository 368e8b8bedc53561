/*
 * Carries out one drill on the scratch node over a single SSH session. Steps clears the node,
 * restores the snapshot, reads the release pin out of it, creates an empty database, starts the
 * pinned release and posts the archive to it, then has the walker compare the result with the live
 * tenant. Each step builds on files or settings left by the one before, so the order is fixed and
 * the first failure ends the drill. NodeDrill::Run tears the node down again whatever the outcome.
 * Everything placed on the node is found again by fixed paths and units or by names derived from
 * the slug.
 */
#include "backup/drill/scratch.h"

#include <fmt/format.h>

#include <filesystem>

#include "backup/archive.h"
#include "backup/drill/report.h"
#include "backup/instances/restorer.h"
#include "backup/restic.h"
#include "backup/service.h"
#include "core/host_port.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "db/queries.h"
#include "dbx/value.h"
#include "fleet/host.h"
#include "fleet/reconciler.h"
#include "httpclient/client.h"
#include "runtime/systemd/envfile.h"
#include "runtime/workload_config.h"
#include "ssh/shell.h"
#include "tenantdb/dsn.h"
#include "tenantdb/manager.h"
#include "tenantdb/names.h"

namespace steerd::backup::drill {
namespace {

namespace fs = std::filesystem;
using ssh::ShellQuote;

// The budget for the whole wait, as opposed to the next constant, which limits a single probe so
// that one hanging connection cannot use it all up.
constexpr auto kDefaultHealthTimeout = std::chrono::seconds(120);
constexpr auto kHealthTryTimeout = std::chrono::seconds(5);
// Handed to curl as its time limit, so loading an archive may take an hour at most.
constexpr int kRestoreMaxSeconds = 3600;
// The final teardown runs whatever ended the drill; it is bounded so that a
// node that stopped answering cannot hold the drill queue for ever.
constexpr auto kTeardownBudget = std::chrono::minutes(10);
// How long a restore waits for a repository another restic holds
// exclusively, as the control host's own restic commands do.
constexpr auto kDefaultRepositoryWait = std::chrono::minutes(10);
constexpr auto kDefaultRepositoryRetry = std::chrono::seconds(15);

// The name must be relative: joining an absolute path would drop the directory altogether.
std::string Path(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// The text is twice as long as the byte count: 16 bytes give 32 characters. Hex digits need no
// quoting in SQL, URLs or environment files.
Result<std::string> RandomHex(size_t bytes) {
  auto raw = crypto::RandomBytes(bytes);
  if (!raw) return std::unexpected(raw.error());
  return crypto::HexEncode(*raw);
}

}  // namespace

std::string DrillListenAddress(std::string_view wg_ip) {
  return JoinHostPort(TrimSpace(wg_ip), kListenPort);
}

// restic recreates a snapshot's absolute paths below its target, so the spool lies under the work
// root. The leading slashes must go because joining an absolute path would discard the work root:
// "/srv/tenants" with slug "acme" gives "srv/tenants/.spool/acme" below it.
std::string DrillSpoolDir(std::string_view storage_root, std::string_view slug) {
  std::string root(TrimSpace(storage_root));
  if (root.empty()) root = "/srv/tenants";
  while (root.starts_with('/')) root.erase(0, 1);
  return (fs::path(kWorkRoot) / root / ".spool" / slug).string();
}

// Quotes a value, not a name, by doubling each single quote: o'neil becomes 'o''neil'. Names go
// through dbx::QuoteIdentifier instead.
std::string PgLiteral(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// Expects finished SQL, with its names and literals already quoted; the shell quoting added here
// only keeps the statement together as one argument.
std::string SuperuserSQL(std::string_view sql) {
  return "psql -U postgres -v ON_ERROR_STOP=1 -q -c " + ShellQuote(sql);
}

// The order matters. The unit stops first so that the workload does not keep using the database,
// and FORCE ends any session still open. The role can go only after the database it owns and the
// parameter grant that refers to it. REVOKE knows no IF EXISTS, hence the DO block. The SQL and rm
// commands tolerate things already gone, so the list also works on a node that holds no drill. An
// ignored reset-failed covers a unit that has nothing to reset.
std::vector<std::string> TeardownCommands(std::string_view database, std::string_view role) {
  return {
      fmt::format("systemctl stop {}", kUnit),
      fmt::format("systemctl reset-failed {} 2>/dev/null || true", kUnit),
      fmt::format("systemctl start {}", kPurgeUnit),
      SuperuserSQL(
          fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", dbx::QuoteIdentifier(database))),
      SuperuserSQL(fmt::format(
          "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {}) THEN REVOKE SET ON "
          "PARAMETER session_replication_role FROM {}; END IF; END $$",
          PgLiteral(role), dbx::QuoteIdentifier(role))),
      SuperuserSQL(fmt::format("DROP ROLE IF EXISTS {}", dbx::QuoteIdentifier(role))),
      "rm -rf " + ShellQuote(kWorkRoot),
      fmt::format("rm -f {} {}", ShellQuote(kUnitEnv), ShellQuote(kUnitINI)),
  };
}

// curl writes the body, a newline and the status code, so the last line is the status and all
// before it the body: "{}\n200" gives 200 and "{}". Splitting at the last newline keeps line
// breaks inside the body. Without any newline the whole text is taken as the status and the body
// stays empty.
Result<CurlAnswer> SplitStatus(std::string_view out) {
  std::string_view text = out;
  while (text.ends_with('\n')) text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  const std::string_view last =
      TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
  // Nine digits at most, so std::stoi cannot overflow an int.
  const bool digits =
      !last.empty() && last.size() <= 9 &&
      std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits) return Fail(fmt::format("the restore request produced no http status: {:?}", out));
  CurlAnswer a;
  a.status = std::stoi(std::string(last));
  if (nl != std::string_view::npos) a.body = std::string(text.substr(0, nl));
  return a;
}

// One drill's steps on one session; each returns the failure that ends it.
struct NodeDrill::Drill {
  // These are references to objects owned by NodeDrill::Run and its caller, so a Drill must not
  // outlive that call.
  const NodeDrill& d;
  ssh::NodeSession& session;
  const db::Node& node;
  const Candidate& c;
  // Initialised from the members above it, so names and spool must stay declared after d and c.
  // Teardown and CreateDatabase share these names and therefore act on the same database and role.
  tenantdb::Names names = tenantdb::TenantNames(c.Slug);
  std::string spool = DrillSpoolDir(d.o_.storage_root, c.Slug);

  // Drops the command's output; steps that need it call session.Run themselves.
  Status Exec(const Context& ctx, const std::string& command) {
    return session.Run(ctx, command).status;
  }

  Status Put(const Context& ctx, const std::string& path, const std::string& body,
             const std::string& mode) {
    Status st;
    if (d.o_.install) {
      st = d.o_.install(ctx, session, path, body, mode);
    } else {
      fleet::Host host(session);
      const fs::path p(path);
      // A file directly in the credential directory goes through InstallCredential, which gets the
      // bare file name and not the mode; any other path is installed with the mode given. The bool
      // in a successful result is not looked at.
      Result<bool> done = p.parent_path() == fleet::kCredentialDir
                              ? host.InstallCredential(ctx, p.filename().string(), body)
                              : host.InstallFile(ctx, {.Path = path, .Body = body, .Mode = mode});
      if (!done) st = Fail(done.error());
    }
    if (!st) return Wrap(st.error(), "install " + path);
    return {};
  }

  // Runs both before and after a drill. It stops at the first command that fails and names it in
  // the error.
  Status Teardown(const Context& ctx) {
    for (const auto& command : TeardownCommands(names.database, names.role)) {
      if (auto st = Exec(ctx, command); !st)
        return Wrap(st.error(), fmt::format("drill cleanup: {}", command));
    }
    return {};
  }

  Status Restore(const Context& ctx) {
    // Checked before anything is created on the node.
    if (d.o_.restic_env.empty()) return Fail("drill has no restic environment");
    const std::string root(kWorkRoot);
    if (auto st = Exec(ctx, "install -d -m 755 " + ShellQuote(root)); !st)
      return Wrap(st.error(), "prepare " + root);
    auto env = runtime::systemd::EncodeEnvFile(d.o_.restic_env);
    if (!env) return Fail(env.error());
    const std::string env_path = Path(root, "restic.env");
    if (auto st = Put(ctx, env_path, *env, "0600"); !st) return st;
    // restic knows ids only in lower case.
    if (!backup::IsSnapshotID(c.SnapshotRef))
      return Fail(fmt::format("snapshot ref {:?} is not a restic snapshot id", c.SnapshotRef));
    // "set -a" exports what the sourced file assigns, so restic sees it, and exec makes restic's
    // exit status that of the shell. The snapshot id stands unquoted, which holds only because it
    // has passed IsSnapshotID.
    const std::string script =
        fmt::format("set -a; . {}; exec restic restore {} --target {}", ShellQuote(env_path),
                    ToLower(c.SnapshotRef), ShellQuote(root));
    // The control plane's retention and weekly prune hold the repository
    // exclusively for a while; restic before 0.16 cannot wait for a lock
    // itself, so the restore is tried again until the holder is done.
    const auto wait = d.o_.repository_wait.count() > 0
                          ? d.o_.repository_wait
                          : std::chrono::nanoseconds(kDefaultRepositoryWait);
    const auto pause = d.o_.repository_retry.count() > 0
                           ? d.o_.repository_retry
                           : std::chrono::nanoseconds(kDefaultRepositoryRetry);
    // Measured on the steady clock, so setting the system time neither shortens nor stretches the
    // wait.
    const auto give_up = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto st = Exec(ctx, "sh -c " + ShellQuote(script));
      if (st) return {};
      // Only a locked repository is worth another try. The pause is counted in advance: with the
      // defaults of 10 minutes and 15 seconds, a try that fails after 9 min 50 s is the last, as
      // the next would begin past the limit.
      if (!backup::IsRepositoryLocked(st.error()) ||
          std::chrono::steady_clock::now() + pause > give_up) {
        return Wrap(st.error(), "restic restore");
      }
      d.Log(fmt::format("drill: {} waits for the repository: {}", c.Slug, st.error().Message()));
      // When the context ends during the pause, the error returned is restic's last one, which
      // tells more than the cancellation would.
      if (!ctx.SleepFor(pause)) return Wrap(st.error(), "restic restore");
    }
  }

  // Needs Restore to have run, since the pin is read from the restored spool and not from the
  // control database.
  Result<backup::ReleasePin> ReadPin(const Context& ctx) {
    const std::string path = Path(spool, backup::kReleaseName);
    auto out = session.Run(ctx, "cat " + ShellQuote(path));
    if (!out.status) return Wrap(out.status.error(), "read restored release pin " + path);
    return backup::ParseRelease(out.result.Stdout);
  }

  // Only "broker" is carried over; a tenant without a row and every other mode run the drilled
  // workload with "off".
  Result<std::string> AuthMode(const Context& ctx) {
    auto row = db::New(*d.o_.db).auth.GetTenantAuth(ctx, c.TenantID);
    if (!row) {
      if (row.error().Is(ErrorKind::kNoRows)) return std::string("off");
      return Wrap(row.error(), "resolve tenant auth mode");
    }
    return std::string(row->Mode == "broker" ? "broker" : "off");
  }

  // Each statement gets a psql call of its own because CREATE DATABASE refuses to run inside a
  // transaction, and psql sends one -c string with several statements as a single one. The role
  // comes first, as the grant and the ownership refer to it. Setting session_replication_role is
  // otherwise left to superusers.
  Status CreateDatabase(const Context& ctx, const std::string& password) {
    const std::string statements[] = {
        fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", dbx::QuoteIdentifier(names.role),
                    PgLiteral(password)),
        fmt::format("GRANT SET ON PARAMETER session_replication_role TO {}",
                    dbx::QuoteIdentifier(names.role)),
        fmt::format("CREATE DATABASE {} OWNER {}", dbx::QuoteIdentifier(names.database),
                    dbx::QuoteIdentifier(names.role)),
    };
    for (const auto& sql : statements) {
      if (auto st = Exec(ctx, SuperuserSQL(sql)); !st)
        return Wrap(st.error(), "create drill database " + names.database);
    }
    // A configured list replaces the default one and does not add to it. Extensions belong to one
    // database, so these calls name it with -d, and they run as the superuser because the tenant's
    // role may lack the right to create them.
    const auto& listed = d.o_.extensions.empty() ? tenantdb::kTenantExtensions : d.o_.extensions;
    for (const auto& ext : listed) {
      const std::string sql = "CREATE EXTENSION IF NOT EXISTS " + dbx::QuoteIdentifier(ext);
      if (auto st = Exec(ctx, fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -d {} -c {}",
                                          ShellQuote(names.database), ShellQuote(sql)));
          !st)
        return Wrap(st.error(), "create extension " + ext);
    }
    return {};
  }

  // The release the backup was taken on, not the channel's newest: a drill
  // must prove that this backup can be booted as a restore would boot it.
  Result<std::string> UploadRelease(const Context& ctx, const backup::ReleasePin& pin) {
    if (TrimSpace(pin.image_ref).empty()) return Fail("backup manifest pins no release");
    if (!d.o_.releases) return Fail("no release source is configured");
    // The digest goes along with the reference, so the release is asked for by content and not by
    // name alone.
    auto release = d.o_.releases->InstallPinned(ctx, pin.image_ref, pin.digest);
    if (!release) return std::unexpected(release.error());
    d.Log(fmt::format("drill: {} restores into {}@{}, the release its backup pins", c.Slug,
                      release->component, ToLower(TrimSpace(pin.digest))));
    // Lies below the work root, so Teardown removes it along with the rest.
    const std::string dest = Path(kWorkRoot, "release");
    if (auto st = session.UploadFS(ctx, ssh::DirTree(release->tree), dest); !st)
      return Wrap(st.error(), "upload release " + release->tree);
    return Path(Path(dest, "bin"), release->component);
  }

  Status Launch(const Context& ctx, const std::string& password, const std::string& binary,
                const std::string& listen, const std::string& auth,
                const std::string& signing_key) {
    // The database is the scratch node's own, reached over loopback, so the connection goes
    // without TLS. Both variables below get the same URL.
    const std::string url =
        tenantdb::ConnectionURL(names.role, password, "127.0.0.1:5432", names.database, "disable");
    const std::string args = fmt::format("-listen {} -metrics-listen {} --config {}", listen,
                                         kMetricsListen, kUnitConfig);
    auto env = runtime::systemd::EncodeEnvFile({
        "VYR_DB=" + url,
        "VYR_DB_DIRECT=" + url,
        "VYR_ACCESS_SIGNING_KEY=" + signing_key,
        "WORKLOAD_EXE=" + binary,
        "WORKLOAD_ARGS=" + args,
    });
    if (!env) return Fail(env.error());
    reconcile::TenantSpec spec;
    spec.AuthMode = auth;
    spec.MCPURL = d.o_.mcp_url;
    auto ini = runtime::BareWorkloadINI(spec, std::string(kBlobDir));
    if (!ini) return Fail(ini.error());
    // Both files are in place before the unit is started. They are readable by their owner only,
    // as the environment holds the database password and the signing key.
    if (auto st = Put(ctx, std::string(kUnitEnv), *env, "0600"); !st) return st;
    if (auto st = Put(ctx, std::string(kUnitINI), *ini, "0600"); !st) return st;
    if (auto st = Exec(ctx, fmt::format("systemctl start {}", kUnit)); !st)
      return Wrap(st.error(), fmt::format("start {}", kUnit));
    return {};
  }

  Status Health(const Context& ctx, const std::string& listen) {
    const std::string url = "http://" + listen + "/healthz";
    Status st;
    // A health hook replaces the whole wait, budget included. Otherwise the probe runs from this
    // process against the node's WireGuard address, and a client passed in the options keeps its
    // own timeout; only the one made here gets five seconds a try.
    if (d.o_.health) {
      st = d.o_.health(ctx, url);
    } else {
      auto http = d.o_.http;
      if (!http) {
        httpclient::Options opts;
        opts.timeout = kHealthTryTimeout;
        http = std::make_shared<const httpclient::Client>(opts);
      }
      const auto budget = d.o_.health_timeout.count() > 0
                              ? d.o_.health_timeout
                              : std::chrono::nanoseconds(kDefaultHealthTimeout);
      st = runtime::HTTPHealth(ctx, http, url, budget);
    }
    if (st) return {};
    // The last 30 journal lines are added to help find the cause. If they cannot be read, the
    // health error is reported alone.
    auto tail = session.Run(
        ctx, fmt::format("journalctl -u {} -n 30 --no-pager -o cat", ShellQuote(kUnit)));
    const std::string journal = tail.status ? std::string(TrimSpace(tail.result.Stdout)) : "";
    if (journal.empty()) return Wrap(st.error(), "drilled workload never became healthy");
    return Fail(fmt::format("drilled workload never became healthy: {}; journal: {}",
                            st.error().Message(), journal));
  }

  // The archive is posted by curl on the node, so it never leaves it; the
  // bearer lies in a file of the node user's alone, never on a command line
  // other processes could read.
  Result<RestoreReport> RestoreArchive(const Context& ctx, const std::string& listen,
                                       const std::string& signing_key) {
    const auto now = d.o_.now ? d.o_.now() : std::chrono::system_clock::now();
    // Signed with the key the drilled daemon was started with, which is why the same key is passed
    // to Launch and to this step.
    auto token = backup::MintServiceToken(signing_key, "control-drill", now);
    if (!token) return std::unexpected(token.error());
    const std::string config = Path(kWorkRoot, "restore.curl");
    if (auto st = Put(ctx, config, fmt::format("header = \"Authorization: Bearer {}\"\n", *token),
                      "0600");
        !st)
      return std::unexpected(st.error());
    // Removes the bearer file on every way out from here on. It uses a context of its own, so the
    // removal is still attempted when the drill's context has ended; its failure is ignored, as
    // Teardown deletes the whole work root anyway.
    struct Remover {
      Drill& drill;
      std::string path;
      ~Remover() {
        const Context bg = Context::WithTimeout(Context::Background(), kTeardownBudget);
        (void)drill.Exec(bg, "rm -f " + ShellQuote(path));
      }
    } remover{*this, config};
    // curl is not told to fail on HTTP errors, so a refusal still returns its body and the status
    // can be judged below. The backslash and n reach curl as two characters, and curl turns them
    // into the newline SplitStatus looks for.
    const std::string command = fmt::format(
        "curl --silent --show-error --config {} --max-time {} --request POST --header {} "
        "--upload-file {} --write-out {} {}",
        ShellQuote(config), kRestoreMaxSeconds, ShellQuote("Content-Type: application/zip"),
        ShellQuote(Path(spool, backup::kArchiveName)), ShellQuote("\\n%{http_code}"),
        ShellQuote("http://" + listen + "/v1/admin/restore"));
    auto out = session.Run(ctx, command);
    if (!out.status) return Wrap(out.status.error(), "post archive to " + listen);
    auto answer = SplitStatus(out.result.Stdout);
    if (!answer) return std::unexpected(answer.error());
    // Any 2xx counts as accepted. For the rest, the daemon's own problem text is quoted when there
    // is one.
    if (answer->status < 200 || answer->status > 299) {
      std::string problem = backup::ProblemText(answer->body);
      if (problem.empty()) problem = "no problem detail";
      return Fail(fmt::format("restore refused with {}: {}", answer->status, problem));
    }
    auto report = ParseRestoreReport(answer->body);
    if (!report) return Wrap(report.error(), "parse restore report");
    return report;
  }

  Result<std::string> LiveEndpoint(const Context& ctx) {
    auto q = db::New(*d.o_.db);
    auto w = q.workloads.GetWorkloadByTenant(ctx, c.TenantID);
    if (!w) return Wrap(w.error(), "load live workload");
    // The endpoint is taken from the active revision, so a workload without one has nothing to
    // compare with.
    if (!w->ActiveRevisionID || w->ActiveRevisionID->empty())
      return Fail("live workload has no active revision to walk against");
    auto rev = q.workloads.GetWorkloadRevision(ctx, *w->ActiveRevisionID);
    if (!rev) return Wrap(rev.error(), "load live revision");
    if (TrimSpace(rev->Endpoint).empty()) return Fail("live revision has no endpoint");
    return rev->Endpoint;
  }

  DrillOutcome Steps(const Context& ctx) {
    // For failures before the walk has a result: there is no comparison, so the drill row gets no
    // counts.
    auto failed = [](const Error& e) { return DrillOutcome{std::nullopt, e}; };
    // Clears what an earlier drill may have left, since a leftover database or role would make the
    // plain CREATE statements fail.
    if (auto st = Teardown(ctx); !st) return failed(st.error());
    if (auto st = Restore(ctx); !st) return failed(st.error());
    auto pin = ReadPin(ctx);
    if (!pin) return failed(pin.error());
    auto auth = AuthMode(ctx);
    if (!auth) return failed(auth.error());
    auto password = RandomHex(16);
    if (!password) return failed(password.error());
    if (auto st = CreateDatabase(ctx, *password); !st) return failed(st.error());
    auto binary = UploadRelease(ctx, *pin);
    if (!binary) return failed(binary.error());
    // The restored daemon signs with a key of its own: it must never hold
    // the live tenant's, which would let its tokens pass on the live daemon.
    auto scratch_key = RandomHex(32);
    if (!scratch_key) return failed(scratch_key.error());
    const std::string listen = DrillListenAddress(node.WgIp.value_or(""));
    if (auto st = Launch(ctx, *password, *binary, listen, *auth, *scratch_key); !st)
      return failed(st.error());
    if (auto st = Health(ctx, listen); !st) return failed(st.error());
    auto report = RestoreArchive(ctx, listen, *scratch_key);
    if (!report) return failed(report.error());
    auto manifest = VerifyReport(*report);
    if (!manifest) return failed(manifest.error());
    // Without a walker the drill ends clean after the verified load, but with no comparison, so
    // Runner::Run does not stamp the backup.
    if (!d.o_.walker) return {};

    auto live = LiveEndpoint(ctx);
    if (!live) return failed(live.error());
    if (!d.o_.live_key) return failed(Error("walk: no source of the tenant's signing key"));
    // The walk gets both signing keys, each for its own side. The dump's creation time and highest
    // audit sequence come from the verified manifest. The live_check closure holds this Drill's
    // address and may be called only while the walk runs.
    WalkContext wc{
        .tenant_id = c.TenantID,
        .slug = c.Slug,
        .live_endpoint = *live,
        .scratch_endpoint = listen,
        .live_key = d.o_.live_key(c.TenantID),
        .scratch_key = *scratch_key,
        .audit_max_seq = manifest->audit_max_seq,
        .dump_time_ms = manifest->created_at,
        // The drill has run for minutes by now: the tenant may
        // have stopped since it was asked for.
        .live_check = [this](const Context& cx) { return CheckLive(cx, *d.o_.db, c.TenantID); }};
    auto result = d.o_.walker->Walk(ctx, wc);
    if (!result) return failed(result.error().Wrap("walk"));
    // The comparison goes back together with the error, so the counts are recorded for an unclean
    // walk too.
    if (!result->unexplained.empty()) {
      return {*result, Error(fmt::format("walk not clean ({}/{} equal, {} discounted): {}",
                                         result->equal, result->total, result->discounted,
                                         fmt::join(result->unexplained, "; ")))};
    }
    // Equal refusals, or nothing compared at all, prove nothing of the backup.
    if (!result->Green()) {
      return {*result,
              Error(fmt::format("walk proves nothing ({}/{} equal, {} discounted, {} served by "
                                "both): no endpoint answered 200 on both sides",
                                result->equal, result->total, result->discounted, result->served))};
    }
    return {*result, std::nullopt};
  }
};

NodeDrill::NodeDrill(Options options) : o_(std::move(options)) {}

void NodeDrill::Log(const std::string& line) const {
  if (o_.log) o_.log(line);
}

DrillOutcome NodeDrill::Run(const Context& ctx, const db::Node& node, const Candidate& c) {
  auto q = db::New(*o_.db);
  // Up to a successful dial nothing on the node has been changed, so these early returns need no
  // teardown.
  auto target = fleet::TargetFor(ctx, q, node);
  if (!target) return {std::nullopt, target.error()};
  if (!o_.dialer)
    return {std::nullopt, Error(fmt::format("dial scratch node {}: no node access", node.Name))};
  auto session = o_.dialer->Dial(ctx, *target);
  if (!session) return {std::nullopt, session.error().Wrap("dial scratch node " + node.Name)};
  Drill drill{*this, **session, node, c};
  DrillOutcome out = drill.Steps(ctx);
  // Whatever ended the drill, also a stop of the daemon, the node is left
  // empty.
  const Context cleanup = Context::WithTimeout(Context::Background(), kTeardownBudget);
  // A failed clean-up is logged but does not alter the outcome; the next drill begins with a
  // teardown of its own. The session is closed only afterwards, because the teardown still runs on
  // it.
  if (auto st = drill.Teardown(cleanup); !st)
    Log(fmt::format("drill: teardown on {}: {}", node.Name, st.error().Message()));
  (void)(*session)->Close();
  return out;
}

}  // namespace steerd::backup::drill
