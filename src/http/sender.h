#pragma once

#include <string>
#include <string_view>

namespace steerd::http {

// The sender a request counts for in the bounds kept per sender: the
// address it came from, with the IPv6 addresses of one /64 network taken as
// one ("2001:db8:1:2::/64"), since a network hands a whole /64 to a single
// host; an IPv4 address, also one written inside IPv6 ("::ffff:192.0.2.1"),
// as itself. A link-local address keeps its zone, the link it is on:
// "fe80::1%eth0" is of "fe80::%eth0/64". Brackets around an IPv6 address
// are dropped; text that is no address comes back unchanged.
std::string SenderOf(std::string_view address);

}  // namespace steerd::http
