#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/collapse.h"
#include "core/context.h"
#include "core/error.h"
#include "jobs/job.h"

namespace steerd::jobs {

// Called after every job, successful or not. The returned error is the job's
// outcome; a hook that only watches returns err unchanged.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::optional<Error> WorkEnd(const Context& ctx, const JobRow& job,
                                       std::optional<Error> err) = 0;
};

// The job-end hook that logs failing kinds without repeating itself: one
// repeat-collapsing stream per kind, so a kind that keeps failing the same way
// is logged once and then at most hourly, and its first success after
// failures logs one recovery line. Lines read "<kind>: <collapsed line>".
class FailureLog final : public Hook {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // An empty sink means the process logger; an empty clock the system clock.
  explicit FailureLog(Sink sink = {}, WallClock clock = {});

  std::optional<Error> WorkEnd(const Context& ctx, const JobRow& job,
                               std::optional<Error> err) override;

 private:
  Sink sink_;
  WallClock clock_;
  std::mutex mu_;  // guards kinds_; each stream locks itself
  std::map<std::string, std::unique_ptr<RepeatCollapse>, std::less<>> kinds_;
};

}  // namespace steerd::jobs
