/*
 * Parses an address and prints it again from its binary form, so that different spellings of one
 * address give the same text to count under.
 */
#include "http/sender.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace steerd::http {

std::string SenderOf(std::string_view address) {
  std::string_view bare = address;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  // A zone names the link a link-local address is on ("fe80::1%eth0"): the
  // same /64 on another link is another network.
  std::string_view zone;
  if (size_t at = bare.find('%'); at != std::string_view::npos) {
    zone = bare.substr(at);
    bare = bare.substr(0, at);
    if (zone.size() == 1) return std::string(address);
  }
  // The size bound leaves a terminating zero in the zero-filled buffer, which inet_pton needs and
  // a string_view does not promise.
  if (bare.empty() || bare.size() >= INET6_ADDRSTRLEN) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, bare.data(), bare.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) {
    if (!zone.empty()) return std::string(address);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) != 1) return std::string(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    if (!zone.empty()) return std::string(address);
    // The IPv4 address is the last four of the sixteen bytes.
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  // Clears the host half: "2001:db8:1:2::5" becomes "2001:db8:1:2::".
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  // The zone still starts with its '%', so it joins on directly.
  return std::string(text) + std::string(zone) + "/64";
}

}  // namespace steerd::http
