/*
 * Strips brackets from the address before joining it with the port, so "[::1]" and "::1" give the
 * same result.
 */
#include "ssh/target.h"

#include "core/host_port.h"
#include "core/text.h"

namespace steerd::ssh {

std::string DialAddress(const Target& target) {
  std::string_view address = TrimSpace(target.Address);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return JoinHostPort(address, target.Port == 0 ? 22 : target.Port);
}

}  // namespace steerd::ssh
