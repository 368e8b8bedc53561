/*
 * Reads one component's releases from the forge's generic-package registry over HTTP. Base
 * validates the configuration before a URL is built, and Get makes every request, so the token
 * rule sits in one place. ListVersions walks the paged listing; Channels and Latest work from its
 * result, and Latest hands the version it picks to Resolve. Resolve downloads only the checksum
 * file and returns the archive's URL without requesting the archive itself.
 */
#include "forge/packages.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/quote.h"
#include "core/text.h"
#include "forge/fetch.h"
#include "httpclient/form.h"

namespace steerd::forge {
namespace {

// Sent as the limit and also used to recognise the last page, so the two uses must stay the same
// number.
constexpr int kPageSize = 50;
// At 50 entries a page this stops after 10000 entries, counted before the filter on the package
// name.
constexpr int kMaxPages = 200;
// Also the limit for a checksum file, which Resolve reads with this same size.
constexpr size_t kErrorBodyBytes = 4096;
// 10485760 bytes for a single page, not for the listing as a whole.
constexpr size_t kListingBytes = 10 << 20;

std::string_view TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

Result<std::string> Base(const GenericPackages& p) {
  // Blanks go first, because a trailing blank would hide the slashes before it. A base made of
  // slashes alone ends up empty and counts as not configured.
  std::string base(TrimSlashes(TrimSpace(p.base_url)));
  if (base.empty()) return Fail("generic package registry URL is not configured");
  if (TrimSpace(p.owner).empty() || TrimSpace(p.package).empty()) {
    return Fail(fmt::format("generic package needs owner and name, got {}/{}", Quote(p.owner),
                            Quote(p.package)));
  }
  return base;
}

// One GET of a registry URL. The token travels only where it belongs: the
// URLs are built from the base, and a token is never sent in the clear to a
// host other than the local one.
Result<Fetched> Get(const Context& ctx, const GenericPackages& p, const std::string& url,
                    size_t max_ok) {
  httpclient::Request req{.url = url};
  req.headers.Set("Accept", "application/json");
  const std::string_view token = TrimSpace(p.token);
  if (!token.empty()) {
    // rfind from position 0 tests only the start of the origin. A plain-http registry on another
    // host fails here, before any request; it is not asked again without the token.
    if (UrlOrigin(url).rfind("https://", 0) != 0 && !IsLoopbackUrl(url)) {
      return Fail(fmt::format("forge token is sent only over https, not to {}", UrlOrigin(url)));
    }
    req.headers.Set("Authorization", "token " + std::string(token));
  }
  const httpclient::Client client = ClientFor(p.http.get(), {}, !token.empty());
  return FetchLimited(ctx, client, req, max_ok, kErrorBodyBytes);
}

}  // namespace

// Gathers matches page by page and sorts once at the end. A failure on any page fails the whole
// call, so callers get either the full list or an error, not a part of it.
Result<std::vector<std::string>> GenericPackages::ListVersions(const Context& ctx) const {
  auto base = Base(*this);
  if (!base) return Fail(base.error());
  std::vector<std::string> versions;
  for (int page = 1; page <= kMaxPages; page++) {
    // q only narrows the search on the server; the exact match on the name is made below.
    const std::string url =
        fmt::format("{}/api/v1/packages/{}?type=generic&q={}&page={}&limit={}", *base,
                    PathEscape(owner), httpclient::QueryEscape(package), page, kPageSize);
    auto r = Get(ctx, *this, url, kListingBytes);
    if (!r) return Wrap(r.error(), "list generic packages");
    if (r->status != 200) {
      return Fail(fmt::format("list generic packages: {}: {}", StatusLine(r->status),
                              ErrorBodySummary(r->body)));
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is not an array either,
    // so one test catches both cases.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_array()) {
      return Fail(fmt::format("list generic packages: {}",
                              j.is_discarded() ? "invalid JSON" : "answer is not a JSON array"));
    }
    for (const auto& entry : j) {
      if (!entry.is_object()) return Fail("list generic packages: entry is not a JSON object");
      // A missing field or one that is not a string reads as empty, so that entry is skipped below
      // and does not fail the listing.
      auto text = [&](const char* key) -> std::string {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string name = text("name");
      const std::string version = text("version");
      if (name == package && !TrimSpace(version).empty()) versions.push_back(version);
    }
    // The raw entry count decides, not the number of matches, since a full page may hold few of
    // this package. With 120 entries the pages hold 50, 50 and 20 and the third ends the loop;
    // with exactly 100 it takes an empty third page.
    if (j.size() < static_cast<size_t>(kPageSize)) {
      std::sort(versions.begin(), versions.end());
      return versions;
    }
  }
  // Reached only when all 200 pages came back full; failing here keeps a cut-off list from passing
  // for a complete one.
  return Fail(fmt::format("list generic packages: more than {} pages", kMaxPages));
}

Result<std::vector<std::string>> GenericPackages::Channels(const Context& ctx,
                                                           std::string_view prefix) const {
  auto versions = ListVersions(ctx);
  if (!versions) return Fail(versions.error());
  // The set both drops duplicates and gives the sorted order. Versions that carry no channel are
  // left out.
  std::set<std::string> channels;
  for (const auto& v : *versions) {
    std::string ch = ReleaseChannel(v);
    if (!ch.empty() && ch.starts_with(prefix)) channels.insert(std::move(ch));
  }
  return std::vector<std::string>(channels.begin(), channels.end());
}

Result<Release> GenericPackages::Latest(const Context& ctx, std::string_view channel) const {
  if (TrimSpace(channel).empty()) return Fail("channel is empty");
  auto versions = ListVersions(ctx);
  if (!versions) return Fail(versions.error());
  const std::string* newest = nullptr;
  for (const auto& v : *versions) {
    // Text order is time order here: versions of one channel share their prefix, and the time
    // after it is always ten digits. So "stable-1700000100-0123456" beats
    // "stable-1700000000-abcdef1"; at equal times the commit text decides.
    if (ReleaseChannel(v) == channel && (newest == nullptr || v > *newest)) newest = &v;
  }
  if (newest == nullptr) return Fail(NoPublishedRelease(channel));
  // newest points into versions, which stays alive until Resolve returns.
  return Resolve(ctx, *newest);
}

Result<std::string> GenericPackages::DownloadURL(std::string_view version,
                                                 std::string_view file) const {
  auto base = Base(*this);
  if (!base) return Fail(base.error());
  return fmt::format("{}/api/packages/{}/generic/{}/{}/{}", *base, PathEscape(owner),
                     PathEscape(package), PathEscape(version), PathEscape(file));
}

// Works from the version text alone and does not consult the listing, so an unpublished version
// shows up as a failed checksum request.
Result<Release> GenericPackages::Resolve(const Context& ctx, std::string_view version) const {
  const std::string channel = ReleaseChannel(version);
  if (channel.empty()) {
    return Fail(fmt::format("version {} does not carry a channel", Quote(version)));
  }
  const std::string file = ArchiveName(package, platform);
  auto url = DownloadURL(version, file);
  if (!url) return Fail(url.error());
  // The checksum lies beside the archive under the same version. For package "app" and an empty
  // platform it is "app-linux-amd64.tar.gz.sha256".
  auto sum_url = DownloadURL(version, file + ".sha256");
  if (!sum_url) return Fail(sum_url.error());
  auto r = Get(ctx, *this, *sum_url, kErrorBodyBytes);
  if (!r) {
    if (httpclient::IsResponseTooLarge(r.error())) {
      return Wrap(r.error(), fmt::format("read release checksum {}", version));
    }
    return Wrap(r.error(), "read release checksum");
  }
  if (r->status != 200) {
    return Fail(fmt::format("read release checksum {}: {}: {}", version, StatusLine(r->status),
                            ErrorBodySummary(r->body)));
  }
  // Parsed before the Release is built, so a returned release always carries a well-formed digest.
  auto digest = ParseChecksum(version, r->body);
  if (!digest) return Fail(digest.error());
  return Release{.component = package,
                 .channel = channel,
                 .version = std::string(version),
                 .file = file,
                 .url = *url,
                 .sha256 = *digest};
}

}  // namespace steerd::forge
