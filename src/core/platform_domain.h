#pragma once

#include <string_view>

namespace steerd::inline core {

// The platform's own domain. Every tenant mailbox is the tenant's slug, "@"
// and this domain; it is a fixed value of the platform, not a setting, so the
// API and the mail-address ensurer always agree on it.
inline constexpr std::string_view kPlatformDomain = "vyr.host";

}  // namespace steerd::core
