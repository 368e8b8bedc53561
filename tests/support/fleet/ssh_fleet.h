#pragma once

// Real sshd servers on loopback ports as managed nodes. Each runs in a mount
// namespace of its own with empty tmpfs over /run, /srv, /var/lib, /root and
// /etc/systemd/system, so host operations use the real paths without
// touching the machine; the credential directory of the provisioned layout
// is created there. Commands missing on a test machine (systemctl, ...) are
// recording stand-ins first on the sessions' PATH. Everyone logs in as root
// with one test key. Needs root (CI runs as root).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "ssh/target.h"

namespace steerd::testing {

class SshFleet {
 public:
  struct Node {
    int port = 0;
    pid_t pid = -1;
    std::string dir;
    std::string host_key;  // authorized_keys form, as the node presents it
  };

  // Generates the node key and starts the given number of nodes.
  static Result<std::unique_ptr<SshFleet>> Start(int nodes);
  ~SshFleet();

  const std::string& KeyPath() const { return key_path_; }
  const Node& node(size_t i) const { return nodes_.at(i); }
  // The node as a target, pinned to its real key.
  ssh::Target Target(size_t i) const;
  // What the stand-in command recorded on the node, one call a line.
  std::string Recorded(size_t i, const std::string& command) const;
  // Runs a shell script inside the node's mount namespace, as root; returns
  // its standard output. For preparing and inspecting node paths.
  Result<std::string> Inside(size_t i, const std::string& script) const;

 private:
  Status StartNode(Node& node);

  std::string root_;
  std::string key_path_;
  std::vector<Node> nodes_;
};

}  // namespace steerd::testing
