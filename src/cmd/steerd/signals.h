#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace steerd::cmd {

// SIGINT and SIGTERM, taken over from their default handling. Construct it
// before any thread starts, so every thread inherits the blocked signals; a
// thread of its own then takes them, from construction on, so that a stop
// asked for during start-up is seen at once rather than after it.
class TerminationSignals {
 public:
  // on_signal runs on the signal thread at the first signal.
  explicit TerminationSignals(std::function<void()> on_signal = {});
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  // Blocks until SIGINT or SIGTERM has arrived (at once when one already has).
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::function<void()> on_signal_;
};

}  // namespace steerd::cmd
