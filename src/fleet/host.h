#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ssh/file_tree.h"
#include "ssh/runner.h"

namespace steerd::fleet {

// Where credentials live on nodes; part of the provisioned layout.
inline constexpr std::string_view kCredentialDir = "/var/lib/vyr/private/credentials";

// The cause of every refusal that stems from a node lacking a unit or a tool:
// nodes are provisioned outside the daemon, and this tells the operator how.
Error HostNotProvisioned();
bool IsHostNotProvisioned(const Error& err);

// The test operator of Exists.
enum class PathKind { kFile, kDirectory, kAny };  // -f, -d, -e

struct Dir {
  std::string Path;
  std::string Mode;  // octal such as "0700"; empty leaves the mode alone
};

struct File {
  std::string Path;
  std::string Body;
  std::string Mode;  // octal; empty means "0644"
};

struct Check {
  std::string Command;
  std::map<std::string, std::string> Env;  // keys in byte order
  std::chrono::nanoseconds Timeout{0};     // 0 or less: 60 seconds
  bool DiscardOutput = false;              // standard output only
};

struct HTTPProbe {
  std::string URL;
  int Attempts = 1;        // below 1 means 1
  int Delay = 0;           // seconds between attempts; below 0 means 0
  bool Insecure = false;   // skip TLS verification
  bool AnyStatus = false;  // any HTTP answer counts
};

// The idempotent operations with which the control plane changes a node.
// Each is one shell command (a file install a few) run as "sh -c '<command>'"
// so the node user's login shell does not matter; each operation that
// changes the host reports whether it changed anything. Used by one task at
// a time; holds nothing but the runner.
class Host {
 public:
  explicit Host(ssh::Runner& runner) : run_(runner) {}

  ssh::RunOutcome Run(const Context& ctx, const std::string& command);
  Result<bool> Exists(const Context& ctx, std::string_view path, PathKind kind);
  // The contents, or nullopt when no regular file is there.
  Result<std::optional<std::string>> ReadFile(const Context& ctx, std::string_view path);
  Result<bool> EnsureDir(const Context& ctx, const Dir& dir);
  // Stages the body beside the target and moves it into place, so readers
  // see the old or the whole new file; contents equal to the host's are not
  // sent. The directory must exist.
  Result<bool> InstallFile(const Context& ctx, const File& file);
  // Installs every regular file of the tree below root under destination;
  // files the tree does not hold are left alone.
  Result<bool> InstallTree(const Context& ctx, const ssh::FileTree& tree, std::string_view root,
                           std::string_view destination, std::string_view mode);
  Result<bool> Remove(const Context& ctx, std::string_view path);
  Status RequireUnit(const Context& ctx, std::string_view unit);
  Status RequireCommands(const Context& ctx, const std::vector<std::string>& names);
  // Installs with mode 0600, then insists the result is a regular file, no
  // link, owned by the node user, with one hard link.
  Result<bool> InstallCredential(const Context& ctx, std::string_view name, std::string_view body);
  Result<bool> RemoveCredential(const Context& ctx, std::string_view name);
  Status StartUnit(const Context& ctx, std::string_view unit);
  // A unit without a unit file is not stopped, and that is no failure.
  Status StopUnit(const Context& ctx, std::string_view unit);
  Status RestartUnit(const Context& ctx, std::string_view unit);
  Status RunCheck(const Context& ctx, const Check& check);
  Status ProbeHTTP(const Context& ctx, const HTTPProbe& probe);

 private:
  ssh::RunOutcome Exec(const Context& ctx, const std::string& command);
  // Standard output of the command, trimmed.
  Result<std::string> Answer(const Context& ctx, const std::string& command);
  Result<std::string> Sha256Of(const Context& ctx, std::string_view path);
  Result<bool> RemovePattern(const Context& ctx, const std::string& pattern);

  ssh::Runner& run_;
};

}  // namespace steerd::fleet
