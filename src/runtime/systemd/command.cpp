#include "runtime/systemd/command.h"

#include <fmt/core.h>

#include "core/text.h"

namespace steerd::systemd {

std::string FlattenOutput(std::string_view bytes) { return FlattenLogValue(bytes); }

Result<std::string> RunSystemd(const Context& ctx, Commander* commander, const Command& cmd) {
  if (commander == nullptr) return Fail("systemd commander is not configured");
  return commander->Run(ctx, cmd);
}

Command SystemdCommand(std::string_view scope, std::string_view program,
                       std::vector<std::string> args) {
  Command cmd;
  cmd.path = std::string(program);
  if (IsUserScope(scope)) cmd.args.push_back("--user");
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

std::string PropertySeconds(std::string_view name, std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("--property={}={}", name, secs);
}

}  // namespace steerd::systemd
