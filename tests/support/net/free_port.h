#pragma once

// A loopback TCP port for a server a test starts: one that was free a
// moment ago, below the range the kernel hands out for binds to port 0 and
// for the source of outgoing connections. A port from within that range
// may be handed to any such socket between the pick and the server's bind
// (a daemon's own API took an edge's port so).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

namespace steerd::testing {

inline int FreeLoopbackPort() {
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  const int high = std::max(low + 1000, ephemeral_low);
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> among(low, high - 1);
  for (int tries = 0; tries < 1000; tries++) {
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
  std::abort();
}

}  // namespace steerd::testing
