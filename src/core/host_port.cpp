/*
 * Takes address texts apart and puts them together. Both public splitters run the same parser and
 * differ only in whether a missing port is an error; the parser cuts host and port first, then
 * looks for stray brackets, and checks the port's digits last. The joiners do the reverse and add
 * brackets only when the host holds a colon.
 */
#include "core/host_port.h"

#include <fmt/core.h>

#include <algorithm>

namespace steerd::inline core {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool ValidPort(std::string_view port) {
  // Five digits at most keeps the number below 100000, so stoi cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

Result<HostPort> Split(std::string_view text, bool port_required) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", text, why)); };
  std::string_view host;
  std::string_view port;
  // For "[fd00::7]:8090" the bracket closes at 8, so the host is "fd00::7", these become 1 and 9,
  // and the port starts at 10. Without a leading bracket both stay 0 and a bracket anywhere is
  // refused.
  size_t open_from = 0;   // where a '[' would be out of place
  size_t close_from = 0;  // where a ']' would be
  if (text.starts_with('[')) {
    const size_t end = text.find(']');
    if (end == kNone) return fail("missing ']' in address");
    host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
    if (end + 1 == text.size()) {
      if (port_required) return fail("missing port in address");
    } else {
      const size_t colon = text.rfind(':');
      // The last colon must directly follow the bracket. "[::1]80" finds one inside the brackets
      // and lacks a port; "[::1]:80:90" finds a later one and has too many.
      if (colon != end + 1) {
        return fail(text[end + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
      }
      port = text.substr(colon + 1);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == kNone) {
      if (port_required) return fail("missing port in address");
      host = text;
    } else {
      host = text.substr(0, colon);
      if (host.find(':') != kNone) return fail("too many colons in address");
      port = text.substr(colon + 1);
    }
  }
  if (text.find('[', open_from) != kNone) return fail("unexpected '[' in address");
  if (text.find(']', close_from) != kNone) return fail("unexpected ']' in address");
  // An empty port passes, which is how "host:" and an omitted port are accepted.
  if (!port.empty() && !ValidPort(port)) return fail("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) { return Split(address, true); }

Result<HostPort> SplitHostOptionalPort(std::string_view text) { return Split(text, false); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != kNone) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace steerd::inline core
