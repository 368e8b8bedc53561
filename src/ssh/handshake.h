#pragma once

#include <libssh/libssh.h>
#include <sys/types.h>

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ssh/signer.h"

namespace steerd::ssh {

// What a handshake is told and what it reports.
struct HandshakeSpec {
  std::string user;    // trimmed
  std::string pinned;  // the pinned key text; empty accepts any key
  std::string dialed;  // host:port, for messages
  const Signer* signer = nullptr;
};

// An SSH session and the socket under it. The SSH library is handed a
// duplicate of the socket, which it closes on some paths (a failed
// connection) and leaves open on others (a disconnect); End closes whatever
// is still open, and never a descriptor number reused for another file.
struct Connection {
  ssh_session session = nullptr;
  int fd = -1;      // ours: shut down to break off a blocking call
  int lib_fd = -1;  // the library's duplicate
  dev_t dev = 0;
  ino_t ino = 0;

  void End();
};

// Runs the SSH handshake on a connected socket, which it takes over: key
// exchange, the host-key check against the pin, then public-key
// authentication with the node key and no other method. On failure
// everything is closed. Ends early, with the context's error, when the
// context ends. The presented key is recorded whether or not the check
// passes.
Result<Connection> Handshake(const Context& ctx, int fd, const HandshakeSpec& spec,
                             std::string& presented);

// The host-key check on its own: nothing when the pin is empty or equal to
// the presented key, else the refusal naming both fingerprints.
Status CheckHostKey(std::string_view pinned, std::string_view presented, std::string_view dialed);

}  // namespace steerd::ssh
