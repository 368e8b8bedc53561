/*
 * Keeps the text rules that releases share: how a version encodes its channel, how an archive is
 * named, and what a checksum file may contain. It also marks the "nothing published" failure so
 * that it can be recognised later by its text. The functions work only on their arguments and do
 * no I/O.
 */
#include "forge/release.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/text.h"
#include "core/utf8.h"

namespace steerd::forge {

Error NoPublishedRelease(std::string_view detail) {
  return Error(fmt::format("{}: {}", kNoPublishedRelease, detail));
}

bool IsNoPublishedRelease(const Error& err) {
  // Wrapping only puts text before a cause, so the sentinel is the node of
  // the chain that begins with its text.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message().starts_with(kNoPublishedRelease)) return true;
  }
  return false;
}

std::string ReleaseChannel(std::string_view version) {
  // The time and commit fields hold no hyphen, so the greedy channel ends at
  // the second hyphen from the end.
  auto last = version.rfind('-');
  // The test for 0 also protects the next search: last - 1 would wrap around and search the whole
  // text again.
  if (last == std::string_view::npos || last == 0) return "";
  auto middle = version.rfind('-', last - 1);
  if (middle == std::string_view::npos || middle == 0) return "";
  // For "my-app-1700000000-abcdef1" the hyphens found are at 17 and 6, giving channel "my-app", a
  // time of 17 - 6 - 1 = 10 characters and commit "abcdef1".
  std::string_view channel = version.substr(0, middle);
  std::string_view time = version.substr(middle + 1, last - middle - 1);
  std::string_view commit = version.substr(last + 1);
  auto all = [](std::string_view s, auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  if (time.size() != 10 || !all(time, [](char c) { return c >= '0' && c <= '9'; })) return "";
  if (commit.size() < 7 || commit.size() > 40 ||
      !all(commit, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return "";
  }
  // The checks above already rule out a newline in the time and commit, so only the channel needs
  // this one.
  if (channel.find('\n') != std::string_view::npos) return "";
  return std::string(channel);
}

std::string ArchiveName(std::string_view package, std::string_view platform) {
  return fmt::format("{}-{}.tar.gz", package, platform.empty() ? "linux-amd64" : platform);
}

bool IsSha256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> ParseChecksum(std::string_view name, std::string_view body) {
  std::string_view text = TrimSpace(body);
  // Without a space find gives npos and substr keeps the whole text, which is the bare digest
  // case.
  text = text.substr(0, text.find(' '));
  // Lowered before the check, because IsSha256Hex refuses upper-case digits.
  std::string digest = ToLower(TrimSpace(text));
  if (!IsSha256Hex(digest)) {
    return Fail(fmt::format("release checksum for {} is not a sha256 digest: {}", name,
                            ErrorBodySummary(body)));
  }
  return digest;
}

std::string ErrorBodySummary(std::string_view body) {
  std::string flat = ValidUtf8(FlattenLogValue(body));
  if (flat.size() <= 256) return flat;
  // The marker is added after the cut, so the result can be longer than 256 bytes.
  return std::string(TrimSpace(ValidUtf8(flat, 256))) + "... (truncated)";
}

}  // namespace steerd::forge
