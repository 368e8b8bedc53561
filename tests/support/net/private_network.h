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
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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

  // Adds an IPv6 address with its prefix length to loopback, usable at
  // once: without duplicate address detection, which would keep it
  // tentative (and refuse to bind it) until the kernel's work queue gets to
  // it, a while on a busy machine.
  Status AddLoopbackAddress(const std::string& address, int prefix) {
    struct {
      nlmsghdr header;
      ifaddrmsg message;
      rtattr local;
      in6_addr bytes;
    } req{};
    if (::inet_pton(AF_INET6, address.c_str(), &req.bytes) != 1) {
      return Fail("not an IPv6 address: " + address);
    }
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = RTM_NEWADDR;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    req.message.ifa_family = AF_INET6;
    req.message.ifa_prefixlen = static_cast<unsigned char>(prefix);
    req.message.ifa_flags = IFA_F_NODAD;
    req.message.ifa_index = ::if_nametoindex("lo");
    req.local.rta_type = IFA_LOCAL;
    req.local.rta_len = RTA_LENGTH(sizeof req.bytes);
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Fail(std::string("open a netlink socket: ") + std::strerror(errno));
    struct {
      nlmsghdr header;
      nlmsgerr error;
    } ack{};
    bool sent = ::send(fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req);
    bool acked = sent && ::recv(fd, &ack, sizeof ack, 0) >= static_cast<ssize_t>(sizeof ack) &&
                 ack.header.nlmsg_type == NLMSG_ERROR;
    int err = !sent || !acked ? errno : -ack.error.error;
    ::close(fd);
    if (!acked)
      return Fail("add " + address + ": no answer from the kernel: " + std::strerror(err));
    if (err != 0) return Fail("add " + address + ": " + std::strerror(err));
    return {};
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
