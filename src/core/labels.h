#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace steerd::inline core {

// The host labels under the base host that the platform keeps for itself, in
// byte order. No tenant slug may be one of them.
const std::vector<std::string_view>& ReservedLabels();

// Whether the label, trimmed and lower-cased, is reserved.
bool ReservedLabel(std::string_view label);

// label + "." + base host, with the base host trimmed and lower-cased and the
// label used as given; empty when either is empty.
std::string PlatformHost(std::string_view label, std::string_view base_host);

// The platform host names of every reserved label except the given ones
// (compared trimmed and lower-cased), sorted; empty for a blank base host.
std::vector<std::string> PlatformHosts(std::string_view base_host,
                                       const std::vector<std::string>& except);

}  // namespace steerd::core
