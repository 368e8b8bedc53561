#pragma once

#include <string>
#include <string_view>

#include "artifacts/resolver.h"
#include "artifacts/store.h"
#include "core/context.h"
#include "core/error.h"
#include "forge/release.h"

namespace steerd::artifacts {

// An installed release: the tree's path and the release it came from.
struct Installed {
  std::string path;
  forge::Release release;
};

// Installs what an image reference names: a pinned reference through
// EnsurePinnedRelease, otherwise the newest release of its channel. A null
// resolver can serve only pinned references already in the store.
Result<Installed> EnsureRelease(const Context& ctx, const ReleaseResolver* resolver,
                                const Store& store, std::string_view reference);

// A pinned release is served from the store when present, without asking
// the channel; otherwise only while the channel still publishes exactly
// that digest.
Result<Installed> EnsurePinnedRelease(const Context& ctx, const ReleaseResolver* resolver,
                                      const Store& store, std::string_view component,
                                      std::string_view channel, std::string_view pin);

}  // namespace steerd::artifacts
