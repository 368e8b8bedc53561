#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/error.h"

namespace steerd::inline core {

// A cancellation and deadline token handed down long operations. Copies share
// state; a derived context is done when its parent is, when it is cancelled,
// or when its deadline passes. Safe to use from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();
  // A context of its own, done only once it is cancelled: what Background
  // would be under WithCancel, at one allocation.
  static Context Cancelable();

  // A child that can be cancelled on its own.
  static Context WithCancel(const Context& parent);
  // A child whose deadline is the earlier of the parent's and now + timeout.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  // A child whose database statements may each run for at most `timeout`
  // (the database layer enforces it); later children inherit it.
  static Context WithStatementTimeout(const Context& parent, std::chrono::milliseconds timeout);

  // Cancels this context and every context derived from it.
  void Cancel() const;

  bool Done() const;
  // Why the context is done: kCanceled or kDeadline; empty while it runs.
  std::optional<Error> Err() const;
  // Err() as a status, for early returns.
  Status Check() const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, or nullopt without one.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // The bound on each database statement run under this context, if any.
  std::optional<std::chrono::milliseconds> StatementTimeout() const;

  // Sleeps for d or until the context is done; false when it ended early.
  bool SleepFor(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace steerd::inline core
