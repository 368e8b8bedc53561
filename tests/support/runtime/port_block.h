#pragma once

// A block of loopback ports that no other test process on this machine holds.
// Tests that start workloads on ports of their own run side by side under
// ctest -j; two of them on one range probe and bind each other's ports, and a
// unit then fails to start for a reason that is not the test's.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace steerd::testing {

inline constexpr int kPortBlockSize = 40;
inline constexpr int kFirstBlockPort = 10000;

// The first port of a block this process leases now, another at each call.
// The blocks lie below the ephemeral ports where the host leaves room for
// them, so no outgoing connection takes one of their ports either. Each
// lease is held until the process ends; the kernel drops it then, however
// the process ends.
inline int LeasePortBlock() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int top = ephemeral_low - kFirstBlockPort >= 50 * kPortBlockSize ? ephemeral_low : 32768;
  const int blocks = (top - kFirstBlockPort) / kPortBlockSize;
  const std::string dir = "/tmp/steerd-test-ports";
  ::mkdir(dir.c_str(), 01777);
  for (int i = 0; i < blocks; i++) {
    const int block = (static_cast<int>(::getpid()) + i) % blocks;
    const std::string path = dir + "/" + std::to_string(block);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The descriptor stays open: it is the lease. A block this process
    // leased already is locked through another descriptor, so it is passed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return kFirstBlockPort + block * kPortBlockSize;
    ::close(fd);
  }
  std::fprintf(stderr, "no free test port block under %s\n", dir.c_str());
  std::abort();
}

// The first port of the block this process's workloads take their ports
// from, leased at the first call.
inline int PortBlock() {
  static const int low = LeasePortBlock();
  return low;
}

}  // namespace steerd::testing
