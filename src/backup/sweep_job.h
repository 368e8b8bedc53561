#pragma once

// The periodic backup sweep as a job of the queue: one attempt, never two at
// once, each run one Step of the backup service.

#include <memory>
#include <string>
#include <string_view>

#include "backup/service.h"
#include "jobs/job.h"

namespace steerd::backup {

inline constexpr std::string_view kSweepKind = "backup";

struct SweepArgs {
  std::string_view Kind() const { return kSweepKind; }
  std::string ToJSON() const { return "{}"; }
  static Result<SweepArgs> FromJSON(std::string_view) { return SweepArgs{}; }
  jobs::InsertOpts InsertOpts() const {
    return jobs::InsertOpts{std::string(jobs::kDefaultQueue), 1, jobs::UniqueBy::kKind, 0};
  }
};

class SweepWorker final : public jobs::Worker<SweepArgs> {
 public:
  explicit SweepWorker(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  Status Work(const Context& ctx, const jobs::Job<SweepArgs>&) override {
    return service_->Step(ctx);
  }

 private:
  std::shared_ptr<Service> service_;
};

// Every 60 seconds, and once when the runtime starts.
inline jobs::PeriodicJob SweepPeriodic() {
  return jobs::Periodic<SweepArgs>(
      std::chrono::seconds(60), [] { return SweepArgs{}; }, true);
}

}  // namespace steerd::backup
