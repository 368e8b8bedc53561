/*
 * Gathers a descriptor's bytes in chunks of up to 64 KiB until read returns zero; on a failure the
 * partial text is dropped.
 */
#include "core/fd.h"

#include <unistd.h>

#include <cerrno>

namespace steerd::inline core {

std::expected<std::string, int> ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace steerd::core
