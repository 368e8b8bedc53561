/*
 * Builds tenant host names and their outward addresses from plain strings, without checking that
 * the parts form a valid host.
 */
#include "naming/hosts.h"

#include <fmt/core.h>

#include "core/text.h"

namespace steerd::naming {
namespace {

bool StandardPort(std::string_view port) { return port.empty() || port == "443"; }

}  // namespace

std::string SlugHost(std::string_view slug, std::string_view base_host,
                     std::string_view apex_slug) {
  // Without the empty check, an empty slug would match an unset apex and get the base host.
  if (!apex_slug.empty() && apex_slug == slug) return std::string(base_host);
  return fmt::format("{}.{}", slug, base_host);
}

std::string TenantHost(std::string_view slug, const std::optional<std::string>& public_host,
                       std::string_view base_host, std::string_view apex_slug) {
  if (public_host) {
    std::string_view host = TrimSpace(*public_host);
    // A blank public host falls through to the slug's host, as if unset.
    if (!host.empty()) return std::string(host);
  }
  return SlugHost(slug, base_host, apex_slug);
}

std::string PublicHost(std::string_view host, std::string_view https_port) {
  if (StandardPort(https_port)) return std::string(host);
  return fmt::format("https://{}:{}", host, https_port);
}

std::string PublicURL(std::string_view host, std::string_view path, std::string_view https_port) {
  if (StandardPort(https_port)) return fmt::format("https://{}{}", host, path);
  // The path is appended as it is, so it must bring its own leading slash.
  return fmt::format("https://{}:{}{}", host, https_port, path);
}

}  // namespace steerd::naming
