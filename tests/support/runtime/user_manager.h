#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "support/net/free_port.h"

namespace steerd::testing {

// A private systemd user manager for tests, run by user-manager.sh in a mount
// namespace and a cgroup of its own (whose path dir()/cgroup names).
// Everything it uses lives in one directory outside /tmp (units' private
// /tmp would hide it), removed when the manager stops, with the base it
// lies in once nothing else is there.
// Start sets XDG_RUNTIME_DIR in this process, so "systemctl --user" reaches
// this manager; HOME stays untouched.
class UserManager {
 public:
  // base: where the private directory is made; empty means
  // $STEERD_TEST_SYSTEMD_ROOT or /var/lib/steerd-test.
  static Result<std::unique_ptr<UserManager>> Start(std::string base = {});
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  const std::string& dir() const { return dir_; }
  // The manager's HOME and the directories the runtime derives from it.
  std::string home() const { return dir_ + "/home"; }
  std::string unit_dir() const { return home() + "/.config/systemd/user"; }
  std::string state_base() const { return home() + "/.local/state"; }
  // Where the runner keeps the credentials of units named with UnitPrefix().
  std::string credentials_dir() const;

  // Copies a program into the private directory, where units can run it
  // wherever the build tree lies; returns its new path.
  Result<std::string> Install(const std::string& program);

  // Writes a template into the unit directory and reloads the manager.
  Status InstallUnit(std::string_view name, std::string_view body);

  // The manager's own output so far, for failure messages.
  std::string Log() const;

 private:
  UserManager() = default;
  Status WaitReady();
  void Stop();

  std::string dir_;
  std::string base_;
  pid_t pid_ = -1;
};

// The prefix of every unit a test of this process starts: "vyrt" and the
// number of the process's port block, which no other test process of this
// host holds meanwhile. The runner, the daemon's workload_prefix and units
// made by hand all take this prefix, never a fixed name, so that a unit
// names its test process in listings and logs. (Each private manager keeps
// its units in a cgroup of its own, user-manager.sh says how.)
std::string UnitPrefix();

}  // namespace steerd::testing
