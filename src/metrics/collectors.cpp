/*
 * Turns fleet, credential, container, backup and restore drill data into Prometheus metric
 * families, read afresh at every scrape. A Collect call passes its reads to Bounded, which runs
 * each on a detached thread and gives up at the deadline; the rows that arrive become samples
 * through FamilyBuilder. Every Collect also reports an up series of 1 or 0, so a failed read shows
 * as a value and not just as missing data. The source is held by shared_ptr because a late read
 * may still be using it.
 */
#include "metrics/collectors.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "metrics/family.h"

namespace steerd::metrics {
namespace {

using prometheus::MetricFamily;

// Unix milliseconds, the unit AgeSeconds takes for both of its arguments.
int64_t NowMillis(const WallClock& clock) {
  auto t = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Runs one read on a thread of its own and waits for it until the context's
// deadline. A read past the deadline fails here at once; its thread ends
// whenever the source returns, and its result is dropped.
template <typename T>
Result<T> Bounded(const Context& ctx, std::function<Result<T>(const Context&)> read) {
  // Held by both the caller and the thread through a shared_ptr. On the caller's stack it would be
  // gone when a late read comes to store its result.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> out;
  };
  auto shared = std::make_shared<Shared>();
  // Detached, since a join would wait for the source and undo the deadline.
  std::thread([shared, ctx, read = std::move(read)] {
    // The read runs without the lock; holding it here would keep the caller from returning at its
    // deadline, as wait_until must take the mutex again first.
    auto r = read(ctx);
    std::lock_guard lock(shared->mu);
    shared->out = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  auto deadline = ctx.Deadline().value_or(Context::Clock::time_point::max());
  // The predicate is tested under the lock before the first sleep, so a result stored before the
  // wait began is not missed, and spurious wakeups do not end the wait. A result already stored
  // when the deadline passes still counts.
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->out.has_value(); })) {
    return Fail(ErrorKind::kDeadline, "metrics read");
  }
  return std::move(*shared->out);
}

// The time starts to run when this is called, so it belongs in Collect and not in a constructor.
Context ReadContext(const CollectSettings& s) {
  return Context::WithTimeout(Context::Background(), s.deadline);
}

void Up(std::vector<MetricFamily>& out, const series::Series& s, bool ok) {
  FamilyBuilder f(s);
  f.Add({}, ok ? 1 : 0);
  f.AppendTo(out);
}

// A collector over one source; the source is shared with reads that may
// outlive the scrape that started them.
template <typename Src>
class SourceCollector : public prometheus::Collectable {
 public:
  SourceCollector(std::shared_ptr<Src> src, CollectSettings s)
      : src_(std::move(src)), s_(std::move(s)) {}

 protected:
  std::shared_ptr<Src> src_;
  CollectSettings s_;
};

// Makes three reads, of tenants, workload revisions and services. One failed read sets the up
// series to 0, but the reads that worked still give their samples.
class FleetCollector final : public SourceCollector<FleetSource> {
 public:
  using SourceCollector::SourceCollector;

  std::vector<MetricFamily> Collect() const override {
    const int64_t now = NowMillis(s_.clock);
    // One context for all three reads, which run one after another: with a 5 s deadline and a
    // first read of 4 s, the other two share the last second.
    Context ctx = ReadContext(s_);
    // The reads capture this copy and not the collector, so an abandoned thread keeps the source
    // alive and does not touch a destroyed collector.
    auto src = src_;
    auto tenants = Bounded<std::vector<TenantStateRow>>(
        ctx, [src](const Context& c) { return src->MetricsTenantStates(c); });
    auto revisions = Bounded<std::vector<WorkloadRevisionRow>>(
        ctx, [src](const Context& c) { return src->MetricsWorkloadRevisions(c); });
    auto services = Bounded<std::vector<ServiceWorkloadRow>>(
        ctx, [src](const Context& c) { return src->MetricsServiceWorkloads(c); });

    std::vector<MetricFamily> out;
    FamilyBuilder state(series::kTenantState);
    FamilyBuilder deployment(series::kTenantDeploymentState);
    FamilyBuilder deployment_age(series::kTenantDeploymentStateAge);
    if (tenants) {
      for (const auto& t : *tenants) {
        // The state is a label and the value is always 1; a tenant that changes state shows up
        // under another label set at the next scrape.
        state.Add({{"slug", t.Slug}, {"kind", t.Kind}, {"state", t.State}}, 1);
        deployment.Add({{"slug", t.Slug}, {"kind", t.Kind}, {"state", t.DeploymentState}}, 1);
        deployment_age.Add({{"slug", t.Slug}, {"kind", t.Kind}},
                           AgeSeconds(now, t.DeploymentUpdatedAt));
      }
    }
    state.AppendTo(out);
    deployment.AppendTo(out);
    deployment_age.AppendTo(out);

    FamilyBuilder revs(series::kWorkloadRevisions);
    FamilyBuilder oldest(series::kWorkloadRevisionOldestAge);
    if (revisions) {
      for (const auto& r : *revisions) {
        revs.Add({{"workload", r.Name}, {"kind", r.Kind}, {"state", r.State}},
                 static_cast<double>(r.Revisions));
        oldest.Add({{"workload", r.Name}, {"kind", r.Kind}, {"state", r.State}},
                   AgeSeconds(now, r.OldestCreatedAt));
      }
    }
    revs.AppendTo(out);
    oldest.AppendTo(out);

    FamilyBuilder service_state(series::kServiceState);
    FamilyBuilder service_age(series::kServiceLastCheckAge);
    if (services) {
      for (const auto& s : *services) {
        service_state.Add({{"service", s.WorkloadKey}, {"state", s.ObservedState}}, 1);
        service_age.Add({{"service", s.WorkloadKey}}, AgeSeconds(now, s.LastCheckedAt));
      }
    }
    service_state.AppendTo(out);
    service_age.AppendTo(out);
    Up(out, series::kControlFleetUp, tenants && revisions && services);
    return out;
  }
};

class OpenAICollector final : public SourceCollector<OpenAICredentialSource> {
 public:
  using SourceCollector::SourceCollector;

  std::vector<MetricFamily> Collect() const override {
    auto src = src_;
    auto rows = Bounded<std::vector<OpenAICredentialRow>>(ReadContext(s_), [src](const Context& c) {
      return src->MetricsTenantOpenAICredentials(c);
    });
    std::vector<MetricFamily> out;
    // A failed read leaves the family out, since a 0 would claim that the tenant has no
    // credential.
    if (rows) {
      FamilyBuilder f(series::kTenantOpenAICredential);
      for (const auto& r : *rows) f.Add({{"slug", r.Slug}}, r.HasCredential ? 1 : 0);
      f.AppendTo(out);
    }
    Up(out, series::kControlOpenAIUp, rows.has_value());
    return out;
  }
};

// Sums containers up before reporting: for one slug and kind, two running containers with 1 and 2
// restarts and an exited one with 4 give counts of 2 and 1 by state, and 7 restarts in total.
class ContainerCollector final : public SourceCollector<ContainerSource> {
 public:
  using SourceCollector::SourceCollector;

  std::vector<MetricFamily> Collect() const override {
    auto src = src_;
    auto units = Bounded<std::vector<ContainerStatus>>(
        ReadContext(s_), [src](const Context& c) { return src->ManagedContainers(c); });
    std::vector<MetricFamily> out;
    // Added first so that the early return below still reports the failure.
    Up(out, series::kControlRuntimeUp, units.has_value());
    if (!units) return out;
    std::map<std::tuple<std::string, std::string, std::string>, int64_t> by_state;
    std::map<std::pair<std::string, std::string>, int64_t> restarts;
    for (const auto& u : *units) {
      ++by_state[{u.Slug, u.Kind, u.State}];
      restarts[{u.Slug, u.Kind}] += u.Restarts;
    }
    FamilyBuilder containers(series::kWorkloadContainers);
    for (const auto& [key, n] : by_state) {
      const auto& [slug, kind, state] = key;
      containers.Add({{"slug", slug}, {"kind", kind}, {"state", state}}, static_cast<double>(n));
    }
    containers.AppendTo(out);
    FamilyBuilder restart(series::kWorkloadContainerRestarts);
    for (const auto& [key, n] : restarts) {
      restart.Add({{"slug", key.first}, {"kind", key.second}}, static_cast<double>(n));
    }
    restart.AppendTo(out);
    return out;
  }
};

class BackupCollector final : public SourceCollector<BackupSource> {
 public:
  using SourceCollector::SourceCollector;

  std::vector<MetricFamily> Collect() const override {
    auto src = src_;
    auto rows = Bounded<std::vector<TenantBackupRow>>(
        ReadContext(s_), [src](const Context& c) { return src->MetricsTenantBackups(c); });
    std::vector<MetricFamily> out;
    if (rows) {
      const int64_t now = NowMillis(s_.clock);
      FamilyBuilder last_ok(series::kBackupLastOkAge);
      FamilyBuilder failed(series::kBackupFailed);
      FamilyBuilder proven(series::kBackupRestoreProvenAge);
      for (const auto& r : *rows) {
        last_ok.Add({{"slug", r.Slug}}, AgeSeconds(now, r.LastOkAt));
        // Only the exact text "failed" gives 1; other statuses, an empty one included, give 0.
        failed.Add({{"slug", r.Slug}}, r.LatestStatus == "failed" ? 1 : 0);
        proven.Add({{"slug", r.Slug}}, AgeSeconds(now, r.LastRestoreTestedAt));
      }
      last_ok.AppendTo(out);
      failed.AppendTo(out);
      proven.AppendTo(out);
    }
    Up(out, series::kControlBackupsUp, rows.has_value());
    return out;
  }
};

class DrillCollector final : public SourceCollector<DrillSource> {
 public:
  using SourceCollector::SourceCollector;

  std::vector<MetricFamily> Collect() const override {
    auto src = src_;
    auto row = Bounded<RestoreDrillRow>(
        ReadContext(s_), [src](const Context& c) { return src->MetricsRestoreDrill(c); });
    std::vector<MetricFamily> out;
    if (row) {
      const int64_t now = NowMillis(s_.clock);
      // The drill is a single row, so its series carry no labels and each family gets one sample.
      auto one = [&](const series::Series& s, double v) {
        FamilyBuilder f(s);
        f.Add({}, v);
        f.AppendTo(out);
      };
      one(series::kDrillLastOkAge, AgeSeconds(now, row->LastOkAt));
      one(series::kDrillFailed, row->LatestStatus == "failed" ? 1 : 0);
      one(series::kDrillEndpointsTotal, static_cast<double>(row->EndpointsTotal));
      one(series::kDrillEndpointsEqual, static_cast<double>(row->EndpointsEqual));
      one(series::kDrillEndpointsDiscounted, static_cast<double>(row->EndpointsDiscounted));
    }
    Up(out, series::kControlDrillsUp, row.has_value());
    return out;
  }
};

}  // namespace

double AgeSeconds(int64_t now_ms, int64_t at_ms) {
  // Without this test an instant of 0 would give the seconds since 1970. Otherwise 10000 and 7500
  // give 2.5.
  if (at_ms <= 0) return 0;
  return static_cast<double>(now_ms - at_ms) / 1000.0;
}

// The factories return the base type, so the collector classes stay private to this file. Nothing
// is read until Collect is called.
std::shared_ptr<prometheus::Collectable> NewFleetCollector(std::shared_ptr<FleetSource> src,
                                                           CollectSettings settings) {
  return std::make_shared<FleetCollector>(std::move(src), std::move(settings));
}
std::shared_ptr<prometheus::Collectable> NewOpenAICollector(
    std::shared_ptr<OpenAICredentialSource> src, CollectSettings settings) {
  return std::make_shared<OpenAICollector>(std::move(src), std::move(settings));
}
std::shared_ptr<prometheus::Collectable> NewContainerCollector(std::shared_ptr<ContainerSource> src,
                                                               CollectSettings settings) {
  return std::make_shared<ContainerCollector>(std::move(src), std::move(settings));
}
std::shared_ptr<prometheus::Collectable> NewBackupCollector(std::shared_ptr<BackupSource> src,
                                                            CollectSettings settings) {
  return std::make_shared<BackupCollector>(std::move(src), std::move(settings));
}
std::shared_ptr<prometheus::Collectable> NewDrillCollector(std::shared_ptr<DrillSource> src,
                                                           CollectSettings settings) {
  return std::make_shared<DrillCollector>(std::move(src), std::move(settings));
}

}  // namespace steerd::metrics
