/*
 * Turns an image reference into an installed release by combining the reference parser, a resolver
 * and the store. EnsureRelease parses the reference and sends pinned ones to EnsurePinnedRelease;
 * for the others it asks the resolver what the channel holds now. Both end in Store::Ensure, which
 * gets the URL and the digest, unless a pinned release is already present.
 */
#include "artifacts/install.h"

#include <fmt/core.h>

#include "artifacts/refs.h"
#include "core/text.h"

namespace steerd::artifacts {

Result<Installed> EnsureRelease(const Context& ctx, const ReleaseResolver* resolver,
                                const Store& store, std::string_view reference) {
  auto ref = ParsePinnedRef(reference);
  if (!ref) return Fail(ref.error());
  if (!ref->pin.empty()) {
    return EnsurePinnedRelease(ctx, resolver, store, ref->component, ref->channel, ref->pin);
  }
  // Tested only after the pinned branch, because a pinned release already in the store needs no
  // resolver.
  if (resolver == nullptr) return Fail("release resolver is not configured");
  auto release = resolver->Resolve(ctx, ref->component, ref->channel);
  if (!release) {
    return Wrap(release.error(),
                fmt::format("resolve {} channel {}", ref->component, ref->channel));
  }
  auto path = store.Ensure(ctx, Ref{.url = release->url, .sha256 = release->sha256});
  if (!path) return Wrap(path.error(), fmt::format("install release {}", release->version));
  return Installed{*path, *release};
}

Result<Installed> EnsurePinnedRelease(const Context& ctx, const ReleaseResolver* resolver,
                                      const Store& store, std::string_view component,
                                      std::string_view channel, std::string_view pin) {
  // Stands in for the resolver's answer when the store has the release. Its file and url are
  // empty, so callers cannot rely on them after a cache hit. Channel "stable" gives the version
  // "stable@" plus the first 12 digits of the pin.
  const forge::Release prepared{.component = std::string(component),
                                .channel = std::string(channel),
                                .version = fmt::format("{}@{}", channel, pin.substr(0, 12)),
                                .file = "",
                                .url = "",
                                .sha256 = std::string(pin)};
  // A failed lookup is returned as an error, not taken as absence, so it does not lead to a
  // download.
  auto present = store.Present(pin);
  if (!present) return Fail(present.error());
  if (*present) {
    auto path = store.Path(pin);
    if (!path) return Fail(path.error());
    return Installed{*path, prepared};
  }
  if (resolver == nullptr) {
    return Fail(
        fmt::format("release {}@{} is not cached and no resolver is configured", component, pin));
  }
  auto release = resolver->Resolve(ctx, component, channel);
  if (!release) {
    return Wrap(release.error(), fmt::format("resolve {} channel {}", component, channel));
  }
  // Compared before the download: a channel that has moved on is reported as such, without
  // fetching an archive that is not the pinned one. Letter case does not matter.
  if (ToLower(TrimSpace(release->sha256)) != ToLower(pin)) {
    return Fail(fmt::format("pinned release {}@{} is no longer published on channel {}", component,
                            pin, channel));
  }
  // Passes on the caller's pin, so the store is asked for exactly the digest that was requested.
  auto path = store.Ensure(ctx, Ref{.url = release->url, .sha256 = std::string(pin)});
  if (!path) return Wrap(path.error(), fmt::format("install release {}", release->version));
  return Installed{*path, *release};
}

}  // namespace steerd::artifacts
