#pragma once

// Private to the metrics module: building families sample by sample.

#include <prometheus/metric_family.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "metrics/series.h"

namespace steerd::metrics {

class FamilyBuilder {
 public:
  FamilyBuilder(const series::Series& s,
                prometheus::MetricType type = prometheus::MetricType::Gauge) {
    family_.name = std::string(s.name);
    family_.help = std::string(s.help);
    family_.type = type;
  }

  void Add(std::initializer_list<std::pair<const char*, std::string>> labels, double value) {
    prometheus::ClientMetric m;
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    if (family_.type == prometheus::MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    family_.metric.push_back(std::move(m));
  }

  // Appends the family to out, also when it holds no sample (it is then not
  // served).
  void AppendTo(std::vector<prometheus::MetricFamily>& out) { out.push_back(std::move(family_)); }

 private:
  prometheus::MetricFamily family_;
};

}  // namespace steerd::metrics
