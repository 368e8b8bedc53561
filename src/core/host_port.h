#pragma once

// Network addresses as one text: a host and a port joined by a colon, the
// host of an IPv6 address in brackets ("[fd00::7]:8090").

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::inline core {

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // decimal, at most 65535; empty when the text names none

  bool operator==(const HostPort&) const = default;
};

// Splits "host:port" or "[host]:port" the way addresses are dialled and
// bound. "host:" gives an empty port. Fails with "address <text>: <why>":
// "missing port in address" (no colon, or no colon right after "]"), "too
// many colons in address" (a host with a colon outside brackets),
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in
// address", "invalid port" (not a decimal number up to 65535).
Result<HostPort> SplitHostPort(std::string_view address);

// As SplitHostPort, but the port may be left out: "host" and "[host]" give
// an empty port. For the host part of a URL or of a Host header.
Result<HostPort> SplitHostOptionalPort(std::string_view text);

// The host and the port as one address; a host holding a colon (an IPv6
// address) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

}  // namespace steerd::inline core
