/*
 * Collects the control plane's metrics and serves them as one Prometheus scrape. The constructor
 * registers the reconcile and route-probe series in registry_ and keeps raw pointers into it,
 * through which ObserveStep and ObserveRouteProbes record events as they happen. The Add methods
 * append collectors, whose reading is left until Render calls them. Render runs the process
 * collector, the registry and those collectors in parallel, merges the families that arrive, then
 * formats and perhaps compresses them for Handler. The probe gauges and the collector list have a
 * mutex each.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <future>

#include "metrics/collectors.h"
#include "metrics/exposition.h"
#include "metrics/process.h"
#include "metrics/series.h"

namespace steerd::metrics {

Metrics::Metrics(MetricsSettings settings)
    : settings_(std::move(settings)),
      registry_(std::make_shared<prometheus::Registry>()),
      process_(std::make_shared<ProcessCollector>()) {
  auto name = [](const series::Series& s) { return std::string(s.name); };
  auto help = [](const series::Series& s) { return std::string(s.help); };
  // The raw pointers taken from here on stay valid because registry_ owns the families and is held
  // as long as this object lives.
  runs_ = &prometheus::BuildCounter()
               .Name(name(series::kReconcileRuns))
               .Help(help(series::kReconcileRuns))
               .Register(*registry_);
  // Bounds are in seconds and inclusive: a pass of 7 s first counts in the 10 bucket, one of 200 s
  // only in the implicit +Inf bucket.
  duration_ =
      &prometheus::BuildHistogram()
           .Name(name(series::kReconcileDuration))
           .Help(help(series::kReconcileDuration))
           .Register(*registry_)
           .Add({}, prometheus::Histogram::BucketBoundaries{0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120});
  // Added without labels at once, so it is served as 0 until a first pass succeeds.
  last_ok_ = &prometheus::BuildGauge()
                  .Name(name(series::kReconcileLastSuccess))
                  .Help(help(series::kReconcileLastSuccess))
                  .Register(*registry_)
                  .Add({});
  auto gauge_family = [&](const series::Series& s) {
    return &prometheus::BuildGauge().Name(name(s)).Help(help(s)).Register(*registry_);
  };
  // The probe families start without gauges; ObserveRouteProbes adds them host by host.
  probe_up_ = gauge_family(series::kRouteProbeUp);
  probe_status_ = gauge_family(series::kRouteProbeStatus);
  probe_time_ = gauge_family(series::kRouteProbeTimestamp);
  // Both outcomes are served at 0 before the first pass.
  runs_ok_ = &runs_->Add({{"result", "ok"}});
  runs_error_ = &runs_->Add({{"result", "error"}});
}

Metrics::~Metrics() = default;

void Metrics::AddCollector(std::shared_ptr<prometheus::Collectable> c) {
  std::lock_guard lock(collectors_mu_);
  collectors_.push_back(std::move(c));
}

void Metrics::AddFleet(std::shared_ptr<FleetSource> src) {
  AddCollector(NewFleetCollector(std::move(src), {settings_.collect_deadline, settings_.clock}));
}
void Metrics::AddOpenAICredentials(std::shared_ptr<OpenAICredentialSource> src) {
  AddCollector(NewOpenAICollector(std::move(src), {settings_.collect_deadline, settings_.clock}));
}
void Metrics::AddContainers(std::shared_ptr<ContainerSource> src) {
  AddCollector(
      NewContainerCollector(std::move(src), {settings_.collect_deadline, settings_.clock}));
}
void Metrics::AddBackups(std::shared_ptr<BackupSource> src) {
  AddCollector(NewBackupCollector(std::move(src), {settings_.collect_deadline, settings_.clock}));
}
void Metrics::AddRestoreDrills(std::shared_ptr<DrillSource> src) {
  AddCollector(NewDrillCollector(std::move(src), {settings_.collect_deadline, settings_.clock}));
}

int64_t Metrics::NowSeconds() const {
  auto t = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Metrics::ObserveStep(std::chrono::nanoseconds elapsed, const Status& result) {
  // Failed passes are timed too, before the result is looked at.
  duration_->Observe(std::chrono::duration<double>(elapsed).count());
  if (!result) {
    runs_error_->Increment();
    // Returning here keeps last_ok_ at the earlier success, so its age grows while passes fail.
    return;
  }
  runs_ok_->Increment();
  last_ok_->Set(static_cast<double>(NowSeconds()));
}

void Metrics::ObserveRouteProbes(const std::vector<ProbeResult>& results) {
  // Held for the whole replacement, so two cycles cannot interleave and leave probes_ pointing at
  // removed gauges.
  std::lock_guard lock(probes_mu_);
  // A host the cycle no longer probes loses its series.
  for (auto& [host, g] : probes_) {
    // The indexes follow the order in which the array is filled below: up, status, time.
    probe_up_->Remove(g[0]);
    probe_status_->Remove(g[1]);
    probe_time_->Remove(g[2]);
  }
  probes_.clear();
  // Read once, so all hosts of a cycle carry the same timestamp.
  const double now = static_cast<double>(NowSeconds());
  for (const auto& r : results) {
    prometheus::Labels labels{{"host", r.Host}};
    std::array<prometheus::Gauge*, 3> g{&probe_up_->Add(labels), &probe_status_->Add(labels),
                                        &probe_time_->Add(labels)};
    // A 404 counts as up and a 503 as down; a transport error is down whatever the status code.
    g[0]->Set(!r.Err && r.StatusCode < 500 ? 1 : 0);
    g[1]->Set(r.StatusCode);
    g[2]->Set(now);
    probes_[r.Host] = g;
  }
}

Scrape Metrics::Render(std::string_view accept, std::string_view accept_encoding) const {
  std::vector<std::shared_ptr<prometheus::Collectable>> sources{process_, registry_};
  {
    // Only the copying of the list is locked; the copied pointers keep the collectors alive while
    // they are read without the mutex.
    std::lock_guard lock(collectors_mu_);
    sources.insert(sources.end(), collectors_.begin(), collectors_.end());
  }
  // Collectors read at once, each bounded by its own deadline, so a scrape
  // takes as long as its slowest collector, not their sum.
  std::vector<std::future<std::vector<prometheus::MetricFamily>>> pending;
  for (const auto& c : sources) {
    // Without launch::async the library may defer the call until get(), which would run the
    // collectors one after another.
    pending.push_back(std::async(std::launch::async, [c] { return c->Collect(); }));
  }
  std::vector<prometheus::MetricFamily> families;
  std::string failures;
  size_t gathered = 0;
  for (auto& p : pending) {
    try {
      // get() rethrows what Collect threw, so a failing collector adds a line to failures and the
      // loop goes on to the next.
      auto part = p.get();
      for (auto& f : part) families.push_back(std::move(f));
      ++gathered;
    } catch (const std::exception& e) {
      failures += std::string(e.what()) + "\n";
    }
  }
  Scrape out;
  if (gathered == 0) {
    out.status = 500;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "error gathering metrics: " + failures;
    return out;
  }
  Format format = Negotiate(accept);
  out.content_type = std::string(ContentType(format));
  out.body = Serialize(families, format);
  if (AcceptsGzip(accept_encoding)) {
    out.body = Gzip(out.body);
    out.content_encoding = "gzip";
  }
  return out;
}

http::Handler Metrics::Handler() const {
  return [this](http::ResponseWriter& w, http::Request& r) {
    Scrape s = Render(r.headers.Get("Accept"), r.headers.Get("Accept-Encoding"));
    w.Header().Set("Content-Type", s.content_type);
    // Both headers change the response, so a cache must keep a separate copy for each combination.
    w.Header().Set("Vary", "Accept, Accept-Encoding");
    if (!s.content_encoding.empty()) w.Header().Set("Content-Encoding", s.content_encoding);
    w.WriteHeader(s.status);
    (void)w.Write(s.body);
  };
}

}  // namespace steerd::metrics
