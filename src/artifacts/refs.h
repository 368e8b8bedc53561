#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::artifacts {

// What an image reference names: "repository/component:channel", optionally
// pinned with "@" and a SHA-256 digest.
struct ImageRef {
  std::string component;
  std::string channel;
  std::string pin;  // lower-case digest, empty when unpinned
};

// Reads a reference that may be pinned.
Result<ImageRef> ParsePinnedRef(std::string_view reference);

// Reads a reference that must name a channel, refusing a pinned one.
Result<ImageRef> ParsePackageRef(std::string_view reference);

// The reference pinned to the digest; a blank digest leaves it unchanged.
std::string PinnedRef(std::string_view reference, std::string_view digest);

}  // namespace steerd::artifacts
