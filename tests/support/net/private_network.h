#pragma once

// A network namespace of the calling thread's own, for tests that need
// addresses this host's loopback does not have, such as several IPv6
// addresses of one /64 network: entered at construction, left again at
// destruction. Threads and processes the thread starts meanwhile live in it,
// and so do sockets made there, whichever thread uses them later; only
// loopback is there, up. The host's own PostgreSQL test server is reached
// from it through its unix socket (UnixSocketDSN). Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"

namespace steerd::testing {

class PrivateNetwork {
 public:
  PrivateNetwork() {
    host_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_ < 0) {
      status_ = Fail(std::string("open the host's network namespace: ") + std::strerror(errno));
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      status_ = Fail(std::string("unshare the network namespace: ") + std::strerror(errno));
      return;
    }
    entered_ = true;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (!up) status_ = Fail(std::string("bring loopback up: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  ~PrivateNetwork() {
    if (entered_) (void)::setns(host_, CLONE_NEWNET);
    if (host_ >= 0) ::close(host_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  const Status& status() const { return status_; }

  // Adds an IPv6 address with its prefix length to loopback.
  Status AddLoopbackAddress(const std::string& address, int prefix) {
    in6_ifreq req{};
    if (::inet_pton(AF_INET6, address.c_str(), &req.ifr6_addr) != 1) {
      return Fail("not an IPv6 address: " + address);
    }
    req.ifr6_prefixlen = static_cast<uint32_t>(prefix);
    req.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool added = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &req) == 0;
    Status st = added ? Status{} : Fail("add " + address + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return st;
  }

 private:
  int host_ = -1;
  bool entered_ = false;
  Status status_;
};

// The connection string, in key=value form, led through the test server's
// unix socket (STEERD_TEST_PG_HOST) instead of TCP: a later host wins.
inline std::string UnixSocketDSN(const std::string& key_value_dsn) {
  const char* dir = std::getenv("STEERD_TEST_PG_HOST");
  return key_value_dsn + " host=" + (dir == nullptr ? "" : dir);
}

}  // namespace steerd::testing
