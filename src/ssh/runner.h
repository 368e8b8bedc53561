#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace steerd::ssh {

// The outcome of one remote command.
struct RunResult {
  std::string Stdout;  // complete as received
  std::string Stderr;  // complete as received
  int ExitCode = 0;    // 0 unless the command ended with a non-zero status
};

// Runs one command on a node. A failed command is an error whose text is
// "remote command exit <status>: <output>"; its result still comes back,
// with what was collected, through RunOutcome.
struct RunOutcome {
  RunResult result;
  Status status;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutcome Run(const Context& ctx, const std::string& command) = 0;
};

}  // namespace steerd::ssh
