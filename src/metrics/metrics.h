#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/collapse.h"
#include "core/duration.h"
#include "http/message.h"
#include "metrics/sources.h"

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace steerd::metrics {

struct MetricsSettings {
  // Bound on each collector's reads at a scrape.
  Duration collect_deadline = std::chrono::seconds(5);
  // Where ages, probe times and the last-success time are read; empty: the
  // system clock.
  WallClock clock;
};

// One answer to a scrape: the body in the negotiated format, compressed when
// the scraper accepts gzip.
struct Scrape {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // "gzip" or empty
  std::string body;
};

// The control plane's metrics registry: a registry of its own with the
// reconcile and route-probe series that observations update, the standard
// process series, and the collectors that read their sources afresh at
// every scrape. Safe for concurrent use; scrapes may overlap.
class Metrics final : public StepObserver, public ProbeObserver {
 public:
  explicit Metrics(MetricsSettings settings = {});
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Collectors; series of a collector that is not added are absent. Add them
  // before serving.
  void AddFleet(std::shared_ptr<FleetSource> src);
  void AddOpenAICredentials(std::shared_ptr<OpenAICredentialSource> src);
  void AddContainers(std::shared_ptr<ContainerSource> src);
  void AddBackups(std::shared_ptr<BackupSource> src);
  void AddRestoreDrills(std::shared_ptr<DrillSource> src);

  // One reconcile pass: its wall time and result.
  void ObserveStep(std::chrono::nanoseconds elapsed, const Status& result) override;
  // One probe cycle: replaces every probe series with these results.
  void ObserveRouteProbes(const std::vector<ProbeResult>& results) override;

  // Gathers every collector and renders the scrape for the request's Accept
  // and Accept-Encoding headers. A collector that fails leaves its series
  // out; only when nothing at all could be gathered is the answer a 500.
  Scrape Render(std::string_view accept, std::string_view accept_encoding) const;

  // The handler that serves Render; mount it at "GET /metrics". The
  // registry must outlive the server.
  http::Handler Handler() const;

  std::shared_ptr<prometheus::Registry> Registry() const { return registry_; }

 private:
  void AddCollector(std::shared_ptr<prometheus::Collectable> c);
  int64_t NowSeconds() const;

  MetricsSettings settings_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<prometheus::Collectable> process_;
  prometheus::Family<prometheus::Counter>* runs_ = nullptr;
  prometheus::Counter* runs_ok_ = nullptr;
  prometheus::Counter* runs_error_ = nullptr;
  prometheus::Histogram* duration_ = nullptr;
  prometheus::Gauge* last_ok_ = nullptr;
  prometheus::Family<prometheus::Gauge>* probe_up_ = nullptr;
  prometheus::Family<prometheus::Gauge>* probe_status_ = nullptr;
  prometheus::Family<prometheus::Gauge>* probe_time_ = nullptr;

  std::mutex probes_mu_;
  std::map<std::string, std::array<prometheus::Gauge*, 3>> probes_;

  mutable std::mutex collectors_mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_;
};

}  // namespace steerd::metrics
