#pragma once

// Runs external programs (restic, pg_dump) without a shell: arguments go to
// the program as they are, so no value can change what runs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace steerd::backup {

// Receives standard output as it arrives; a failure stops the program.
using OutputSink = std::function<Status(std::string_view chunk)>;

struct Command {
  std::string path;
  std::vector<std::string> args;
  // Replaces the whole environment when set.
  std::optional<std::vector<std::string>> env;
  // When set, standard output streams here instead of being collected.
  OutputSink stdout_sink;
};

class Commander {
 public:
  virtual ~Commander() = default;
  // Standard output (empty when streamed to the sink). The process is killed
  // when the context ends. Failures read "<program> <args>: <cause>: <stderr>"
  // with stderr's white space collapsed, or "<program> <args>: <cause>" when
  // it did not start.
  virtual Result<std::string> Run(const Context& ctx, const Command& cmd) = 0;
};

// Spawns the program directly (PATH search), reads both pipes with poll.
class ExecCommander final : public Commander {
 public:
  Result<std::string> Run(const Context& ctx, const Command& cmd) override;
};

// The process's own environment, then the extras; a later entry of a name
// replaces an earlier one in place.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);
std::vector<std::string> ProcessEnv();

}  // namespace steerd::backup
