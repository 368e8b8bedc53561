#pragma once

// Private to the metrics module: the collectors that read their sources at
// every scrape. Each bounds its reads by a deadline; reads still running at
// the deadline are abandoned (their results are dropped when they arrive)
// and count as failed, so a hanging source never holds up a scrape.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "core/collapse.h"
#include "core/duration.h"
#include "metrics/sources.h"

namespace steerd::metrics {

struct CollectSettings {
  Duration deadline = std::chrono::seconds(5);
  WallClock clock;  // empty: the system clock
};

std::shared_ptr<prometheus::Collectable> NewFleetCollector(std::shared_ptr<FleetSource> src,
                                                           CollectSettings settings);
std::shared_ptr<prometheus::Collectable> NewOpenAICollector(
    std::shared_ptr<OpenAICredentialSource> src, CollectSettings settings);
std::shared_ptr<prometheus::Collectable> NewContainerCollector(std::shared_ptr<ContainerSource> src,
                                                               CollectSettings settings);
std::shared_ptr<prometheus::Collectable> NewBackupCollector(std::shared_ptr<BackupSource> src,
                                                            CollectSettings settings);
std::shared_ptr<prometheus::Collectable> NewDrillCollector(std::shared_ptr<DrillSource> src,
                                                           CollectSettings settings);

// Seconds from an instant (Unix ms) to the collection instant; 0 for an
// instant of 0 or less, which means never.
double AgeSeconds(int64_t now_ms, int64_t at_ms);

}  // namespace steerd::metrics
