#pragma once

namespace steerd::cmd {

// SIGINT and SIGTERM, taken over from their default handling. Construct it
// before any thread starts, so every thread inherits the blocked signals and
// only Wait receives them; a signal that arrives before Wait is kept for it,
// and one that arrives after is ignored.
class TerminationSignals {
 public:
  TerminationSignals();
  // Blocks until SIGINT or SIGTERM arrives.
  void Wait();
};

}  // namespace steerd::cmd
