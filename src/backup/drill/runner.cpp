/*
 * Schedules drills, queues them on request and keeps their rows. A request passes through Start
 * into the queue and comes back through RunFor, while the periodic sweep enters at Step; both end
 * in Run, which writes a running row, performs the drill, finishes the row and may stamp the
 * backup. The Runner holds only its options, so what has run and what is running is read from the
 * database each time. FinishInterrupted belongs before the queue starts, because it treats any
 * running row as abandoned.
 */
#include "backup/drill/runner.h"

#include <fmt/core.h>
#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backup/running.h"
#include "core/log.h"
#include "core/utf8.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "db/queries.h"
#include "fleet/roles.h"
#include "jobs/insert.h"

namespace steerd::backup::drill {
namespace {

// Shorter than a day so that a late start does not cost the next day's drill: after one at 04:50,
// the sweep at 04:00 is 23 h 10 min later and passes, while the sweep at 04:51 the same day is
// held back.
constexpr int64_t kScheduledSpacingMs = 20LL * 3600 * 1000;
// A running row older than three hours no longer answers for its tenant in Start, so a row left
// behind cannot block new requests for ever.
constexpr int64_t kRunningFreshMs = 3LL * 3600 * 1000;
// Bounds the clean-up loop should a row refuse to leave "running".
constexpr int kMaxInterrupted = 1000;

// Drill rows take random (version 4) ids.
Result<std::string> RandomUUIDv4() {
  // Sixteen bytes give 32 hex digits, cut 8-4-4-4-12. Before that, the high half of byte 6 becomes
  // the version (0xab turns into 0x4b) and the top two bits of byte 8 become the variant, binary
  // 10.
  auto raw = crypto::RandomBytes(16);
  if (!raw) return Fail(raw.error());
  (*raw)[6] = static_cast<char>(((*raw)[6] & 0x0f) | 0x40);
  (*raw)[8] = static_cast<char>(((*raw)[8] & 0x3f) | 0x80);
  const std::string h = crypto::HexEncode(*raw);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

// Checked before Run, so a backup that cannot be restored leaves no drill row behind.
Status CheckSnapshot(const Candidate& c) {
  if (!c.SnapshotRef.empty()) return {};
  return Fail(fmt::format("drill candidate {}: backup {} has no snapshot ref", c.Slug, c.BackupID));
}

}  // namespace

const Error& ErrTenantNotLive() {
  static const Error e = Sentinel("no live tenant to compare a restore with");
  return e;
}

Status CheckLive(const Context& ctx, dbx::DBTX& db, const std::string& tenant_id) {
  auto q = db::New(db);
  auto t = q.tenants.GetTenant(ctx, tenant_id);
  if (!t) return Wrap(t.error(), "load tenant");
  // An empty reason means the workloads are recorded running; a failed look-up is passed on as it
  // is and does not count as "not live".
  auto why = backup::WhyNotRunning(ctx, q, *t, false);
  if (!why) return std::unexpected(why.error());
  if (!why->empty()) return Fail(ErrTenantNotLive().Append(*why));
  return {};
}

namespace {

// A tenant not found is left to the look-up of its backup, which answers
// for it as ever.
Status LiveOrUnknown(const Context& ctx, dbx::DBTX& db, const std::string& tenant_id) {
  auto live = CheckLive(ctx, db, tenant_id);
  // Relies on CheckLive's wrapping to keep the kind of the tenant look-up's error.
  if (!live && live.error().Is(ErrorKind::kNoRows)) return {};
  return live;
}

}  // namespace

std::string RunArgs::ToJSON() const { return nlohmann::json{{"tenant_id", tenant_id}}.dump(); }

Result<RunArgs> RunArgs::FromJSON(std::string_view json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  // The parser is told not to throw; broken input yields a discarded value, which is no object and
  // so fails the same test as a wrong shape.
  if (!v.is_object() || !v.contains("tenant_id") || !v["tenant_id"].is_string())
    return Fail(ErrorKind::kValidation, "drill_run arguments need a tenant_id");
  return RunArgs{v["tenant_id"].get<std::string>()};
}

jobs::PeriodicJob SweepPeriodic() {
  return jobs::Periodic<SweepArgs>(
      std::chrono::seconds(60), [] { return SweepArgs{}; }, true);
}

Runner::Runner(Options options) : o_(std::move(options)) {}

int64_t Runner::NowMillis() const {
  const auto now = o_.now ? o_.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

void Runner::Log(const std::string& line) const {
  if (o_.log) o_.log(line);
}

Result<std::optional<db::Node>> Runner::ScratchNode(const Context& ctx) const {
  auto nodes = db::New(*o_.db).nodes.ListNodes(ctx);
  if (!nodes) return Wrap(nodes.error(), "list nodes");
  // Sorting makes the choice independent of the order the database lists nodes in, so the drill
  // stays on one host while the set of nodes is unchanged.
  std::sort(nodes->begin(), nodes->end(),
            [](const db::Node& a, const db::Node& b) { return a.Name < b.Name; });
  for (const auto& n : *nodes) {
    if (n.Status != "active" || !n.WgIp || n.WgIp->empty()) continue;
    const auto roles = fleet::ExpandRoles(n.Roles);
    if (!roles.contains(fleet::kRoleScratch)) continue;
    // The drill starts and stops units and drops a database and role named after the tenant, which
    // on a host that runs tenants could hit the live ones. Such a node is passed over and the
    // search goes on.
    if (roles.contains(fleet::kRoleApp)) {
      Log(
          fmt::format("drill: node {} carries both {} and {}; refusing to drill on a host that "
                      "runs tenants",
                      n.Name, fleet::kRoleScratch, fleet::kRoleApp));
      continue;
    }
    return std::optional<db::Node>(n);
  }
  return std::optional<db::Node>();
}

Availability Runner::Available(const Context& ctx) const {
  auto node = ScratchNode(ctx);
  // A failed node listing looks the same as having no scratch node: disabled, with only the drill
  // hour filled in.
  if (!node || !*node) return {"", o_.drill_hour, false};
  return {(*node)->Name, o_.drill_hour, true};
}

Result<Ack> Runner::Start(const Context& ctx, const std::string& tenant_id) const {
  // Whatever else holds drills back: a tenant that does not run cannot be
  // compared with, and is turned away at once.
  if (auto live = LiveOrUnknown(ctx, *o_.db, tenant_id); !live)
    return std::unexpected(live.error());
  if (!o_.queue) return Ack{"unavailable", "", "the job runtime is not running"};
  auto node = ScratchNode(ctx);
  if (!node) return Fail(node.error());
  if (!*node) return Ack{"unavailable", "", "no active scratch host"};
  auto q = db::New(*o_.db);
  auto c = q.drills.RestoreDrillCandidateForTenant(ctx, tenant_id);
  if (!c) {
    if (c.error().Is(ErrorKind::kNoRows))
      return Ack{"unavailable", "", "no completed backup to restore"};
    return Wrap(c.error(), "drill candidate");
  }
  // Only this tenant's own drill answers "running"; one of another tenant
  // merely runs first, and this request waits behind it on the queue.
  auto running = q.drills.RunningRestoreDrill(ctx);
  if (running) {
    // The age limit applies here: a row started 2 h 59 min ago answers "running", one of 3 h or
    // more falls through to the insert.
    if (running->TenantID == c->TenantID && NowMillis() - running->StartedAt < kRunningFreshMs)
      return Ack{"running", c->BackupID, c->Slug};
  } else if (!running.error().Is(ErrorKind::kNoRows)) {
    return Wrap(running.error(), "running drill");
  }
  auto inserted = o_.queue->Insert(ctx, RunArgs{c->TenantID});
  if (!inserted) return Wrap(inserted.error(), "queue drill");
  // The job is unique by its arguments, so a second request for the same tenant while one is
  // pending is skipped and reported as "running".
  if (inserted->skipped) return Ack{"running", c->BackupID, c->Slug};
  return Ack{"queued", c->BackupID, ""};
}

Status Runner::Step(const Context& ctx) const {
  const int64_t now = NowMillis();
  const time_t secs = static_cast<time_t>(now / 1000);
  tm local{};
  localtime_r(&secs, &local);
  // Compared in local time and before any query, so the sweeps outside the drill hour cost no
  // database work.
  if (local.tm_hour != o_.drill_hour) return {};
  auto q = db::New(*o_.db);
  auto last = q.drills.LastRestoreDrillStartedAt(ctx);
  if (!last) return Wrap(last.error(), "last drill");
  if (now - *last < kScheduledSpacingMs) return {};
  auto node = ScratchNode(ctx);
  if (!node) return Fail(node.error());
  if (!*node) {
    Log("drill: no active scratch node; skipping");
    return {};
  }
  auto c = q.drills.NextRestoreDrillCandidate(ctx);
  if (!c) {
    if (c.error().Is(ErrorKind::kNoRows)) return {};
    return Wrap(c.error(), "drill candidate");
  }
  // Unlike RunFor, the scheduled path makes no liveness check of its own here; CheckLive is handed
  // to the walk as its live check.
  if (auto st = CheckSnapshot(*c); !st) return st;
  return Run(ctx, "scheduled", **node, *c);
}

Status Runner::RunFor(const Context& ctx, const std::string& tenant_id) const {
  // Everything Start looked at is looked up again, since the job may have waited behind another
  // drill. With nobody left to receive an Ack, what Start answers as "unavailable" is an error
  // here.
  if (auto live = LiveOrUnknown(ctx, *o_.db, tenant_id); !live)
    return std::unexpected(live.error());
  auto node = ScratchNode(ctx);
  if (!node) return Fail(node.error());
  if (!*node) return Fail("no active scratch host");
  auto c = db::New(*o_.db).drills.RestoreDrillCandidateForTenant(ctx, tenant_id);
  if (!c) {
    if (c.error().Is(ErrorKind::kNoRows))
      return Fail(fmt::format("tenant {} has no completed backup", tenant_id));
    return Wrap(c.error(), "drill candidate");
  }
  if (auto st = CheckSnapshot(*c); !st) return st;
  return Run(ctx, "manual", **node, *c);
}

Status Runner::Run(const Context& ctx, std::string_view kind, const db::Node& node,
                   const Candidate& c) const {
  auto q = db::New(*o_.db);
  auto id = RandomUUIDv4();
  if (!id) return Wrap(id.error(), "record drill");
  const int64_t started = NowMillis();
  db::RestoreDrill row;
  row.ID = *id;
  row.TenantID = c.TenantID;
  row.BackupID = c.BackupID;
  row.NodeID = node.ID;
  row.StartedAt = started;
  row.CreatedAt = started;
  row.Status = "running";
  row.Kind = std::string(kind);
  // The row goes in before the node is touched, so a process that dies during the drill leaves a
  // trace for FinishInterrupted. Without a row no drill is made.
  if (auto created = q.drills.CreateRestoreDrill(ctx, row); !created)
    return Wrap(created.error(), "record drill");

  DrillOutcome out = o_.drill->Run(ctx, node, c);

  db::FinishRestoreDrillParams fin;
  fin.ID = row.ID;
  fin.FinishedAt = NowMillis();
  fin.Status = out.error ? "failed" : "ok";
  // A failed drill may still carry a comparison, so the counts are stored whatever the status.
  if (out.comparison) {
    fin.EndpointsTotal = out.comparison->total;
    fin.EndpointsEqual = out.comparison->equal;
    fin.EndpointsDiscounted = out.comparison->discounted;
  }
  // The failure may quote the scratch node's or the tenant's output.
  if (out.error) fin.Error = ValidUtf8(out.error->Message());
  // The finishing write must land even when the drill's context has ended.
  const Context finish_ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto finished = q.drills.FinishRestoreDrill(finish_ctx, fin);
  if (out.error) {
    Log(fmt::format("drill: tenant {} ({}) failed: {}", c.Slug, c.TenantID, out.error->Message()));
  } else {
    Log(fmt::format("drill: tenant {} ({}) ok on node {}", c.Slug, c.TenantID, node.Name));
  }
  // Checked only after the outcome is logged, so the drill's result is not lost with the failed
  // write; the caller gets both errors joined.
  if (!finished) {
    std::vector<Error> errs;
    if (out.error) errs.push_back(*out.error);
    errs.push_back(finished.error().Wrap("record drill result"));
    return Fail(Error::Join(std::move(errs)));
  }
  if (out.error) return Wrap(*out.error, "drill tenant " + c.Slug);
  // A drill without a walk ends "ok" but has no comparison, so its backup is not stamped.
  if (out.comparison && out.comparison->Green()) {
    auto st = q.backups.MarkBackupRestoreTested(ctx, {c.BackupID, NowMillis()});
    if (!st) return Wrap(st.error(), fmt::format("stamp backup {} restore-tested", c.BackupID));
  }
  return {};
}

Status Runner::FinishInterrupted(const Context& ctx) const {
  auto q = db::New(*o_.db);
  for (int i = 0; i < kMaxInterrupted; i++) {
    // The query yields one running row at a time. Finishing it takes it out of the next answer,
    // and the loop ends when no row is found.
    auto running = q.drills.RunningRestoreDrill(ctx);
    if (!running) {
      if (running.error().Is(ErrorKind::kNoRows)) return {};
      return Wrap(running.error(), "running drill");
    }
    db::FinishRestoreDrillParams fin;
    fin.ID = running->ID;
    fin.FinishedAt = NowMillis();
    fin.Status = "failed";
    fin.Error = "interrupted: steerd stopped while the drill ran";
    auto finished = q.drills.FinishRestoreDrill(ctx, fin);
    if (!finished) return Wrap(finished.error(), "finish interrupted drill " + running->ID);
    Log(fmt::format("drill: tenant {} ({}) drill {} was interrupted; recorded as failed",
                    running->Slug, running->TenantID, running->ID));
  }
  return Fail("finish interrupted drills: rows keep running");
}

}  // namespace steerd::backup::drill
