#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::forge {

// One published release of a component on a channel.
struct Release {
  std::string component;
  std::string channel;
  std::string version;
  std::string file;    // component-platform.tar.gz
  std::string url;     // where the archive is read: https://... or file:///...
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const Release&) const = default;
};

// The failure that finds nothing published: its text begins with the fixed
// text, followed by ": " and the detail; callers test for it through any
// wrapping with IsNoPublishedRelease.
inline constexpr std::string_view kNoPublishedRelease = "no published release for channel";
Error NoPublishedRelease(std::string_view detail);
bool IsNoPublishedRelease(const Error& err);

// The channel of a version "channel-<10 digit time>-<7..40 hex commit>", or
// empty when the version has no such form.
std::string ReleaseChannel(std::string_view version);

// component + "-" + platform + ".tar.gz"; an empty platform is linux-amd64.
std::string ArchiveName(std::string_view package, std::string_view platform);

// Exactly 64 characters of 0-9 and a-f.
bool IsSha256Hex(std::string_view s);

// The digest of a checksum file: a bare digest or the line of common checksum
// tools (digest, blanks, file name), either letter case.
Result<std::string> ParseChecksum(std::string_view name, std::string_view body);

// The text on one line, cut at 256 bytes, for error messages that quote what
// a server answered.
std::string ErrorBodySummary(std::string_view body);

}  // namespace steerd::forge
