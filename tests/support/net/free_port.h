#pragma once

// A loopback TCP port for a server a test starts: one that was free a
// moment ago, from a port block this process leases for its servers alone.
// A port outside such a block may be taken between the pick and the
// server's bind: one of the ephemeral range by any bind to port 0 or the
// source of an outgoing connection (a daemon's own API took an edge's port
// so), one of another block by the workloads of the test holding it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>

#include "support/runtime/port_block.h"

namespace steerd::testing {

inline int FreeLoopbackPort() {
  static std::mutex mu;
  static int low = LeasePortBlock();
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mu);
  for (;;) {
    std::uniform_int_distribution<int> among(low, low + kPortBlockSize - 1);
    for (int tries = 0; tries < 4 * kPortBlockSize; tries++) {
      const int port = among(pick);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) std::abort();
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (free) return port;
    }
    // Its ports held, or lingering after servers that closed (a whole test
    // binary run in one process): the picks go on in another block.
    low = LeasePortBlock();
  }
}

}  // namespace steerd::testing
