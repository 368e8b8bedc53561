/*
 * Opens a TCP connection that a context can break off. DialTCP resolves the host and tries its
 * addresses in order, and ConnectOne starts each connect without blocking and polls it in short
 * waits, looking at the context between them. The caller owns the returned descriptor; failed
 * attempts close their own.
 */
#include "ssh/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/host_port.h"

namespace steerd::ssh {
namespace {

// Connects one resolved address; the socket comes back blocking.
Result<int> ConnectOne(const Context& ctx, const addrinfo& ai) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Fail(std::strerror(errno));
  // The Error is built by the caller before close runs, so close cannot overwrite the errno it
  // describes.
  auto fail = [fd](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(Error(std::strerror(errno)));
    for (;;) {
      if (auto err = ctx.Err()) return fail(*err);
      // Short slices, so a cancelled context is noticed promptly.
      int wait_ms = 100;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
        // With 250 ms left it waits 100; with 0.4 ms left the cast gives 0, raised to 1 so the
        // loop does not spin. A negative value would make poll wait without limit.
        wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, 100));
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno != EINTR) return fail(Error(std::strerror(errno)));
      if (n > 0) break;
    }
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(Error(std::strerror(soerr)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<int> DialTCP(const Context& ctx, const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "ssh" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  // Overwritten by each attempt, so when all fail the caller gets the last one's error.
  Result<int> out = Fail("no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    out = ConnectOne(ctx, *ai);
    if (out || ctx.Done()) break;
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace steerd::ssh
