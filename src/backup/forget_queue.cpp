#include "backup/forget_queue.h"

#include <algorithm>

namespace steerd::backup {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting caller looks at its context: the worker may be in a
// run of restic for longer.
constexpr auto kPoll = std::chrono::milliseconds(100);

}  // namespace

struct ForgetQueue::Ask {
  std::string tenant_id;
  std::optional<Clock::time_point> until;
  // How long batches had run in all when it was asked.
  Clock::duration batches_before{};
  bool taken = false;
  // Its caller stopped waiting while it was in a batch.
  bool abandoned = false;
  std::optional<Status> result;
};

Status ForgetQueue::Forget(const Context& ctx, const std::string& tenant_id, const LockWait& wait) {
  auto ask = std::make_shared<Ask>();
  ask->tenant_id = tenant_id;
  ask->until = wait.until;
  std::unique_lock lock(mu_);
  if (stopped_) return Fail(Error("the backup service stopped").Wrap("forget snapshots"));
  ask->batches_before = BatchesLocked(Clock::now());
  waiting_.push_back(ask);
  cv_.notify_all();
  for (;;) {
    if (ask->result) return *ask->result;
    if (auto s = ctx.Check(); !s) {
      // Taken into a batch, it is forgotten all the same; a repeat finds
      // what the batch did. A batch that finds the repository held does not
      // try it again for nobody.
      if (ask->taken) {
        ask->abandoned = true;
      } else {
        std::erase(waiting_, ask);
      }
      return s;
    }
    cv_.wait_for(lock, kPoll);
  }
}

bool ForgetQueue::AwaitAsk() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
  return !stopped_;
}

ForgetQueue::Round ForgetQueue::Waiting() {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  return RoundLocked(Clock::now());
}

void ForgetQueue::Expire(const Error& busy) {
  std::lock_guard lock(mu_);
  if (ExpireLocked(busy, Clock::now())) cv_.notify_all();
}

ForgetQueue::Round ForgetQueue::Take() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  Round batch = RoundLocked(now);
  for (const auto& ask : batch.asks) ask->taken = true;
  waiting_.clear();
  batch_since_ = now;
  return batch;
}

void ForgetQueue::Answer(const Round& batch, std::vector<Status> results) {
  const auto busy = [](const Status& s) { return !s && s.error().IsSentinel(ErrRepositoryBusy()); };
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::optional<Error> held;
    if (auto it = std::ranges::find_if(results, busy); it != results.end()) held = it->error();
    if (batch_since_ && !held) batches_ += now - *batch_since_;
    batch_since_.reset();
    if (held) {
      // Those that came while it ran are credited none of it either.
      for (const auto& ask : waiting_) {
        ask->batches_before = std::min(ask->batches_before, batches_);
      }
    }
    for (size_t i = 0; i < batch.asks.size(); i++) {
      const auto& ask = batch.asks[i];
      const auto bound = BoundLocked(*ask, now);
      if (busy(results[i]) && !ask->abandoned && (!bound || now < *bound)) {
        ask->taken = false;
        waiting_.push_back(ask);
        continue;
      }
      ask->result = std::move(results[i]);
    }
    if (held) ExpireLocked(*held, now);
  }
  cv_.notify_all();
}

void ForgetQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (const auto& ask : waiting_) {
      ask->result = Fail(Error("the backup service stopped").Wrap("forget snapshots"));
    }
    waiting_.clear();
  }
  cv_.notify_all();
}

Clock::duration ForgetQueue::BatchesLocked(Clock::time_point now) const {
  return batches_ + (batch_since_ ? now - *batch_since_ : Clock::duration{});
}

std::optional<Clock::time_point> ForgetQueue::BoundLocked(const Ask& ask,
                                                          Clock::time_point now) const {
  if (!ask.until) return std::nullopt;
  return *ask.until + (BatchesLocked(now) - ask.batches_before);
}

bool ForgetQueue::ExpireLocked(const Error& busy, Clock::time_point now) {
  const auto passed = [&](const std::shared_ptr<Ask>& ask) {
    auto bound = BoundLocked(*ask, now);
    if (!bound || now < *bound) return false;
    ask->result = std::unexpected(busy);
    return true;
  };
  return std::erase_if(waiting_, passed) > 0;
}

ForgetQueue::Round ForgetQueue::RoundLocked(Clock::time_point now) const {
  Round round;
  round.asks = waiting_;
  for (const auto& ask : waiting_) {
    round.tenant_ids.push_back(ask->tenant_id);
    auto bound = BoundLocked(*ask, now);
    if (bound && (!round.wait.until || *bound < *round.wait.until)) round.wait.until = bound;
  }
  return round;
}

}  // namespace steerd::backup
