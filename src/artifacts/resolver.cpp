/*
 * Lets callers look up a channel's release without knowing where releases come from. Each resolver
 * copies its settings and the requested component into a short-lived package object and returns
 * that object's answer or error unchanged.
 */
#include "artifacts/resolver.h"

#include "artifacts/dir_packages.h"
#include "forge/packages.h"

namespace steerd::artifacts {

// The package is built anew for each call, since the component varies while the address, owner and
// token stay the same.
Result<forge::Release> GenericPackageResolver::Resolve(const Context& ctx,
                                                       std::string_view component,
                                                       std::string_view channel) const {
  forge::GenericPackages packages{.base_url = base_url,
                                  .owner = owner,
                                  .package = std::string(component),
                                  .token = token,
                                  .http = http,
                                  .platform = ""};
  return packages.Latest(ctx, channel);
}

// The context goes unused: the lookup is a few local file calls and cannot be cancelled midway.
// The empty platform selects the default of DirPackages.
Result<forge::Release> DirReleaseResolver::Resolve(const Context&, std::string_view component,
                                                   std::string_view channel) const {
  return DirPackages{.root = root, .package = std::string(component), .platform = ""}.Resolve(
      channel);
}

}  // namespace steerd::artifacts
