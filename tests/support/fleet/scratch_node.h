#pragma once

// A node of the loopback fleet made ready for restore drills as a real
// scratch node is: a PostgreSQL cluster of its own that the node's psql
// reaches as the superuser by peer authentication (root mapped to
// postgres), a systemctl that runs vyr-drill.service from the credentials
// the drill installed and stops it again, and a journalctl. restic and curl
// are the machine's own. Needs root, like the fleet.

#include <memory>
#include <string>

#include "core/error.h"
#include "support/fleet/ssh_fleet.h"

namespace steerd::testing {

class ScratchNode {
 public:
  static Result<std::unique_ptr<ScratchNode>> Prepare(const SshFleet& fleet, size_t node);
  // Stops a drilled daemon left running and the cluster.
  ~ScratchNode();

  // Runs SQL through the node's own psql as its superuser; the output
  // unaligned, without headers.
  Result<std::string> SQL(const std::string& sql) const;
  // What the drilled daemons wrote to their standard error.
  std::string DaemonLog() const;
  // Whether a drilled daemon is running.
  bool DaemonRunning() const;

 private:
  ScratchNode(const SshFleet& fleet, size_t node) : fleet_(fleet), node_(node) {}
  Status StartCluster();
  Status InstallCommands();

  const SshFleet& fleet_;
  size_t node_;
  std::string root_;  // the cluster's files
  std::string bin_;   // the cluster's programs
};

}  // namespace steerd::testing
