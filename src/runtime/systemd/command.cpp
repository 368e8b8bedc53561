/*
 * Builds requests for systemd tools and hands them to a commander, and prepares the environment
 * lists such requests can carry. SystemdCommand makes the Command that RunSystemd then passes on,
 * while ProcessEnv supplies a base that MergeEnv can extend before it goes into Command::env.
 * Nothing here starts a process itself or keeps state between calls.
 */
#include "runtime/systemd/command.h"

#include <fmt/core.h>

#include <unordered_map>

#include "core/text.h"

extern char** environ;

namespace steerd::runtime::systemd {

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // Maps each name to its position in out, so base {A=1, B=2} with extra {A=3} gives {A=3, B=2}.
  // An entry without "=" counts as a name in full.
  std::unordered_map<std::string, size_t> at;
  for (const auto* list : {&base, &extra}) {
    for (const auto& entry : *list) {
      auto name = entry.substr(0, entry.find('='));
      if (auto it = at.find(name); it != at.end()) {
        out[it->second] = entry;
      } else {
        at.emplace(name, out.size());
        out.push_back(entry);
      }
    }
  }
  return out;
}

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
  // The cast truncates toward zero: 1500 ms becomes 1.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("--property={}={}", name, secs);
}

}  // namespace steerd::runtime::systemd
