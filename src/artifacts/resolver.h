#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "forge/release.h"
#include "httpclient/client.h"

namespace steerd::artifacts {

// Finds the release a component's channel names now.
class ReleaseResolver {
 public:
  virtual ~ReleaseResolver() = default;
  virtual Result<forge::Release> Resolve(const Context& ctx, std::string_view component,
                                         std::string_view channel) const = 0;
};

// The newest release of the channel in the forge's registry.
class GenericPackageResolver : public ReleaseResolver {
 public:
  std::string base_url;
  std::string owner;
  std::string token;
  std::shared_ptr<const httpclient::Client> http;

  Result<forge::Release> Resolve(const Context& ctx, std::string_view component,
                                 std::string_view channel) const override;
};

// The component's archive in a local release directory.
class DirReleaseResolver : public ReleaseResolver {
 public:
  std::string root;

  Result<forge::Release> Resolve(const Context& ctx, std::string_view component,
                                 std::string_view channel) const override;
};

}  // namespace steerd::artifacts
