#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace steerd::metrics {

// The standard process series, read from /proc at every scrape: CPU seconds,
// resident and virtual memory, the address-space limit, open and maximum
// file descriptors and the start time. A value that cannot be read leaves
// its series out.
class ProcessCollector final : public prometheus::Collectable {
 public:
  // proc_self is the process's /proc directory.
  explicit ProcessCollector(std::string proc_self = "/proc/self",
                            std::string proc_stat = "/proc/stat")
      : self_(std::move(proc_self)), stat_(std::move(proc_stat)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string self_;
  std::string stat_;
};

}  // namespace steerd::metrics
