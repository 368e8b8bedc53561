#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace steerd::runtime::systemd {

// The systemd manager that owns the workloads: exactly "user" means the
// daemon user's own manager, every other value the system manager.
using SystemdScope = std::string;

inline bool IsUserScope(std::string_view scope) { return scope == "user"; }

// Receives standard output while a process runs; a failure stops the copy
// and fails the run.
using OutputSink = std::function<Status(std::string_view bytes)>;

// One process request.
struct Command {
  // A name without a slash is looked up on the daemon's own search path.
  std::string path;
  std::vector<std::string> args;
  // The complete environment; when set it replaces the daemon's wholly.
  std::optional<std::vector<std::string>> env;
  // When set, standard output streams here instead of being collected.
  OutputSink stdout_sink;
  // How a run cut short (its context ended or its sink failed) stops the
  // program: 0 kills its process group at once; a signal the program handles
  // goes to the program first, so it can undo what it holds (restic removes
  // its repository lock on SIGINT), and the group is killed only when the
  // program is still there after the grace.
  int stop_signal = 0;
  std::chrono::milliseconds stop_grace{5000};
};

// Runs one process to its end.
class Commander {
 public:
  virtual ~Commander() = default;
  // The collected standard output (nothing when the command streams it).
  // On failure the output collected so far is not returned.
  virtual Result<std::string> Run(const Context& ctx, const Command& cmd) = 0;
};

// The commander of the real host: ending the context kills the process.
class ExecCommander : public Commander {
 public:
  Result<std::string> Run(const Context& ctx, const Command& cmd) override;
};

// The daemon's own environment, for a command that adds to it rather than
// replacing it.
std::vector<std::string> ProcessEnv();

// The base entries, then the extras; a later entry of a name replaces the
// earlier one in place, so the order stays the base's.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

// The text on one line: runs of white space become single blanks, none at
// either end, so a multi-line standard error fits one log line.
std::string FlattenOutput(std::string_view bytes);

// Runs one systemd tool through the commander; without one nothing runs.
Result<std::string> RunSystemd(const Context& ctx, Commander* commander, const Command& cmd);

// The request for systemctl, journalctl or systemd-run in the scope: "--user"
// goes before every other argument in the user scope.
Command SystemdCommand(std::string_view scope, std::string_view program,
                       std::vector<std::string> args);

// "--property=" + name + "=" + the whole seconds of d, fraction cut off.
std::string PropertySeconds(std::string_view name, std::chrono::nanoseconds d);

}  // namespace steerd::runtime::systemd
