#include "ssh/target.h"

#include <fmt/core.h>

#include "core/text.h"

namespace steerd::ssh {

std::string DialAddress(const Target& target) {
  std::string_view address = TrimSpace(target.Address);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  int port = target.Port == 0 ? 22 : target.Port;
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

}  // namespace steerd::ssh
