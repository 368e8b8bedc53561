/*
 * Implements cancellation as a tree of shared states. Deriving a context copies the parent's
 * deadline and statement timeout into a new State and registers it with the parent; Cancel then
 * walks down the registered children, marking each and waking its sleepers. Deadlines are not
 * pushed through the tree: Err compares the clock with the state's own copy whenever it is asked.
 * Each State's mutex guards its mutable fields.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace steerd::inline core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> statement_timeout;
  // The strong link goes up and the weak ones go down, which avoids an ownership cycle. It also
  // keeps a middle state alive after its Context is gone, so a cancel from above still reaches the
  // grandchildren.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // Stops repeated cancels; the children were already taken by the first one.
      if (canceled) return;
      canceled = true;
      // The children are moved out so that the lock is released before descending, and no parent
      // lock is held while a child's is taken.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->CancelTree();
    }
  }

  bool Canceled() {
    std::lock_guard lock(mu);
    return canceled;
  }
};

// Never done only because nobody holds a way to cancel it but its users.
Context Context::Background() { return Cancelable(); }

Context Context::Cancelable() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  {
    // Checking for cancellation and registering under one lock leaves no gap: a concurrent cancel
    // either is seen here or finds the child in the list.
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
    state->statement_timeout = parent.state_->statement_timeout;
    if (parent.state_->canceled) {
      state->canceled = true;
    } else {
      auto& kids = parent.state_->children;
      // Drops entries of dead children, so a long-lived parent does not collect them without end.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(state);
    }
  }
  return Context(std::move(state));
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  std::lock_guard lock(child.state_->mu);
  // The child starts with the parent's deadline and can only shorten it: with 5s left on the
  // parent, a timeout of 10s still leaves 5s.
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
  }
  return child;
}

Context Context::WithStatementTimeout(const Context& parent, std::chrono::milliseconds timeout) {
  Context child = WithCancel(parent);
  std::lock_guard lock(child.state_->mu);
  // Unlike a deadline, this replaces the inherited value even when it is longer.
  child.state_->statement_timeout = timeout;
  return child;
}

std::optional<std::chrono::milliseconds> Context::StatementTimeout() const {
  std::lock_guard lock(state_->mu);
  return state_->statement_timeout;
}

void Context::Cancel() const { state_->CancelTree(); }

std::optional<Error> Context::Err() const {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(state_->mu);
    // Cancellation is tested first, so a context both cancelled and past its deadline reports
    // kCanceled.
    if (state_->canceled) return Error::Of(ErrorKind::kCanceled);
    deadline = state_->deadline;
  }
  if (deadline && Clock::now() >= *deadline) return Error::Of(ErrorKind::kDeadline);
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  auto left = *deadline - Clock::now();
  // A passed deadline gives zero, not a negative time. Cancellation plays no part in this value.
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  std::unique_lock lock(state_->mu);
  // A deadline at or before the planned end cuts the sleep: asked for 10s with 3s left, it wakes
  // after 3s and returns false.
  bool hit_deadline = state_->deadline && *state_->deadline <= until;
  auto wake = hit_deadline ? *state_->deadline : until;
  // The wait releases the mutex, which lets CancelTree set the flag; the predicate absorbs
  // spurious wake-ups.
  state_->cv.wait_until(lock, wake, [&] { return state_->canceled; });
  if (state_->canceled) return false;
  return !(hit_deadline && Clock::now() >= *state_->deadline);
}

}  // namespace steerd::inline core
