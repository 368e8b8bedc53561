#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "forge/release.h"
#include "httpclient/client.h"

namespace steerd::forge {

// One component's archives in the forge's generic-package registry, one
// package version per published release. A plain value; the client is
// shared. Nothing is cached: every call asks the registry again.
struct GenericPackages {
  std::string base_url;  // blanks and trailing "/" ignored
  std::string owner;
  std::string package;
  // Sent as "token ..." only to base_url, and only over https or to a
  // loopback registry; blank sends no credentials.
  std::string token;
  std::shared_ptr<const httpclient::Client> http;  // null: a default client
  std::string platform;                            // empty: linux-amd64

  // Every published version, sorted ascending.
  Result<std::vector<std::string>> ListVersions(const Context& ctx) const;
  // The distinct channels starting with the prefix, sorted.
  Result<std::vector<std::string>> Channels(const Context& ctx, std::string_view prefix) const;
  Result<std::vector<std::string>> ListTags(const Context& ctx) const { return Channels(ctx, ""); }
  // The newest release of the channel.
  Result<Release> Latest(const Context& ctx, std::string_view channel) const;
  // The release of one version, its digest read from the checksum file.
  Result<Release> Resolve(const Context& ctx, std::string_view version) const;
  Result<std::string> DownloadURL(std::string_view version, std::string_view file) const;
};

}  // namespace steerd::forge
