#pragma once

// The tenant plan: a fixed list of named steps run in order over one working
// record. Private to the reconcile module and its tests.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/ports/collaborators.h"
#include "reconcile/ports/tenant_runtime.h"

namespace steerd::reconcile {

// Whether the pass still holds the tenant's work lock; fails once it was
// lost, when the run must stop at once and write nothing more.
using StillHeld = std::function<Status()>;

// Receives every failure of a run that is not transient: context, tenant,
// the image the run started (empty before the start), the failure.
using FailureSink =
    std::function<Status(const Context&, const db::Tenant&, const std::string&, const Error&)>;

// The working record of one run of the plan.
struct TenantPass {
  db::Tenant t;            // as the pass read it, then as the run's own state move wrote it
  bool provision = false;  // false for a rollout of an active tenant
  bool reseed = false;
  db::Tenant promote;      // the import trial promoted into t; empty id when none
  std::string promoteRef;  // snapshot reference of the promoted trial's archive
  ImportRecord record;     // t's own import bookkeeping, kept across a promote
  std::string image;       // the image to run
  std::string actual;      // the image the started generation runs
  TenantDB tdb;
  TenantSpec spec;
  std::string endpoint;  // the new generation's host:port, may stay empty
  std::string upstream;  // the route's upstream target
  RuntimeObservation observation;
  std::string archive;  // a restored archive still to be handed over
  std::string spool;    // its work directory
  bool wiped = false;   // the database has been reset in this run
  int64_t now = 0;      // the run's time stamp, 0 until first used
  FailureSink sink;
  // Asked before each step; none for a run outside the lock (tests).
  StillHeld still_held;
  // Set by a step body whose failure keeps the tenant's state although its
  // step is not transient as a whole (the copy and promote bodies).
  bool failure_transient = false;
  // The tenant moved after the pass read it (set tenant active found it so):
  // what is left of the run is the next pass's to decide.
  bool left = false;
  std::vector<std::string_view> ran;  // names of the steps that ran, for tests

  bool Promotes() const { return !promote.ID.empty(); }
  // Why this run resets the tenant's database; empty when it keeps it.
  std::string ResetReason() const;
  bool ResetsDatabase() const { return !ResetReason().empty(); }
  bool Seeds() const;
  // The run's one instant: the first use reads the clock.
  int64_t Stamp();
  // Forgets a restored archive and removes its work directory; the run ends
  // with this whatever happened, so no restore is left on disk.
  void DropRestore();
};

// Drops the pass's restore when it goes out of scope.
struct RestoreGuard {
  TenantPass& pass;
  explicit RestoreGuard(TenantPass& p) : pass(p) {}
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;
  ~RestoreGuard() { pass.DropRestore(); }
};

struct Parts;
class TenantRules;
class Copies;
class Revisions;

// What a step reaches: the run's cancellation and deadline, the settings,
// statements and collaborators, and the rules the steps share. Not the pass,
// the rollout or the job queue.
struct StepContext {
  const Context& ctx;
  Parts& p;
  TenantRules& rules;
  Copies& copies;
  Revisions& revisions;
};

// A transient failure keeps the tenant's state: it is recorded on the
// deployment and the next pass tries again; any other failure goes to the
// run's sink.
struct TenantStep {
  std::string_view name;
  // Whether a failure is reported under the step's name; a step whose
  // failures already say what failed does not repeat it.
  bool names_failure;
  bool (*when)(const Parts&, const TenantPass&);  // null: always
  Status (*run)(const StepContext&, TenantPass&);
  bool (*transient)(const TenantPass&);  // null: never
};

// The steps in the order they run.
std::span<const TenantStep> TenantPlan();

}  // namespace steerd::reconcile
