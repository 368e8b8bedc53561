#pragma once

// A loopback TCP port for a server a test starts: one that was free a
// moment ago, from port blocks this process leases for its servers alone.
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

#include "support/runtime/port_block.h"

namespace steerd::testing {

// Whether a server could bind the loopback port right now.
inline bool LoopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Whether browsers refuse to connect to the port whatever serves it. Of the
// ports they refuse, only 10080 lies where the blocks are leased; a console
// served there fails its browser walk before the first page.
inline bool BrowsersRefusePort(int port) { return port == 10080; }

// The next port of [next, end) a test server can take, moving next past it;
// 0 once the rest of the range is taken or refused.
inline int TakeServerPort(int& next, int end) {
  while (next < end) {
    const int port = next++;
    if (!BrowsersRefusePort(port) && LoopbackPortFree(port)) return port;
  }
  return 0;
}

// Each port is handed out once: a test often picks the ports of all its
// servers before any of them binds. A process that has handed out its
// block goes on in another.
inline int FreeLoopbackPort() {
  static std::mutex mu;
  static int next = 0;  // the ports of the last block not handed out yet
  static int end = 0;
  std::lock_guard lock(mu);
  for (;;) {
    if (next == end) {
      next = LeasePortBlock();
      end = next + kPortBlockSize;
    }
    if (const int port = TakeServerPort(next, end); port != 0) return port;
  }
}

}  // namespace steerd::testing
