/*
 * Splits image references into component, channel and pin, and builds pinned ones. ParsePinnedRef
 * does the parsing, ParsePackageRef refuses a pin and then delegates to it, and PinnedRef writes
 * the form that ParsePinnedRef reads back.
 */
#include "artifacts/refs.h"

#include <fmt/core.h>

#include "core/quote.h"
#include "core/text.h"
#include "forge/release.h"

namespace steerd::artifacts {

Result<ImageRef> ParsePinnedRef(std::string_view reference) {
  std::string_view ref = TrimSpace(reference);
  if (ref.empty()) return Fail("desired image reference is empty");
  ImageRef out;
  std::string_view named = ref;
  // The pin is cut off first, so the tag search below sees only the name. A second "@" would land
  // in the pin and fail the digest check.
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    named = ref.substr(0, at);
    out.pin = ToLower(TrimSpace(ref.substr(at + 1)));
    if (!forge::IsSha256Hex(out.pin)) {
      return Fail(fmt::format("reference {} pins {}, which is not a sha256 digest", Quote(named),
                              Quote(out.pin)));
    }
  }
  // Only the part after the last slash is searched for a tag, or a registry port would pass for
  // one. "host:5000/team/app:stable" gives component "app" and channel "stable", while
  // "host:5000/team/app" is refused for having no tag.
  std::string_view last = named;
  if (auto slash = named.rfind('/'); slash != std::string_view::npos) {
    last = named.substr(slash + 1);
  }
  auto colon = last.find(':');
  std::string_view component = last.substr(0, colon);
  std::string_view channel =
      colon == std::string_view::npos ? std::string_view() : last.substr(colon + 1);
  if (TrimSpace(component).empty() || TrimSpace(channel).empty()) {
    return Fail(fmt::format("reference {} has no tag to read as a release channel", Quote(named)));
  }
  out.component = std::string(component);
  out.channel = std::string(channel);
  return out;
}

Result<ImageRef> ParsePackageRef(std::string_view reference) {
  std::string_view ref = TrimSpace(reference);
  // Any "@" is refused here, even before a malformed digest, so the caller learns that pins are
  // not accepted.
  if (ref.find('@') != std::string_view::npos) {
    return Fail(
        fmt::format("reference {} pins a digest, which has no release channel", Quote(ref)));
  }
  return ParsePinnedRef(ref);
}

// Expects an unpinned reference: a second "@" would make a text that ParsePinnedRef refuses. The
// digest is lower-cased but not checked.
std::string PinnedRef(std::string_view reference, std::string_view digest) {
  std::string_view d = TrimSpace(digest);
  if (d.empty()) return std::string(reference);
  return std::string(TrimSpace(reference)) + "@" + ToLower(d);
}

}  // namespace steerd::artifacts
