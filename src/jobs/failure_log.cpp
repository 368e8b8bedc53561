/*
 * Feeds each job's outcome to the collapsing stream of its kind, created on first use, and logs
 * the line only when that stream asks for it.
 */
#include "jobs/failure_log.h"

#include <fmt/core.h>

#include "core/log.h"

namespace steerd::jobs {

FailureLog::FailureLog(Sink sink, WallClock clock)
    : sink_(sink ? std::move(sink) : Sink([](std::string_view l) { LogLine(l); })),
      clock_(std::move(clock)) {}

std::optional<Error> FailureLog::WorkEnd(const Context&, const JobRow& job,
                                         std::optional<Error> err) {
  RepeatCollapse* stream = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = kinds_.find(job.kind);
    if (it == kinds_.end()) {
      it = kinds_.emplace(job.kind, std::make_unique<RepeatCollapse>(clock_)).first;
    }
    // Stays valid after the unlock, as entries are never erased from kinds_.
    stream = it->second.get();
  }
  auto out = stream->Observe(err ? &*err : nullptr);
  if (out.log) sink_(fmt::format("{}: {}", job.kind, out.line));
  return err;
}

}  // namespace steerd::jobs
