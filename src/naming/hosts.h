#pragma once

// The names under which tenants are reached from outside.

#include <optional>
#include <string>
#include <string_view>

namespace steerd::naming {

// The base host itself for the apex tenant (exact slug match, and only when
// an apex slug is set), else slug + "." + base host.
std::string SlugHost(std::string_view slug, std::string_view base_host, std::string_view apex_slug);

// A tenant's host name: its public host when set (trimmed, not blank), else
// SlugHost.
std::string TenantHost(std::string_view slug, const std::optional<std::string>& public_host,
                       std::string_view base_host, std::string_view apex_slug);

// The host on the standard HTTPS port (empty or "443"), else
// "https://host:port".
std::string PublicHost(std::string_view host, std::string_view https_port);

// "https://" + host (+ ":" + port off the standard port) + path.
std::string PublicURL(std::string_view host, std::string_view path, std::string_view https_port);

}  // namespace steerd::naming
