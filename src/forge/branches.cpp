/*
 * Collects a repository's branch names from the Forgejo API, page by page. ListBranches cleans the
 * settings, decides whether the token may be sent before making any request, then fetches until a
 * page comes back short. An error on a later page discards the names gathered so far, so a caller
 * gets a full walk or none.
 */
#include "forge/branches.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/quote.h"
#include "core/text.h"
#include "forge/fetch.h"

namespace steerd::forge {
namespace {

constexpr int kPageSize = 50;
constexpr int kMaxPages = 200;
constexpr size_t kErrorBodyBytes = 4096;
// 4 MiB. A 200 answer above this fails instead of being cut, since cut JSON could not be parsed.
constexpr size_t kPageBytes = 4 << 20;

struct Repo {
  std::string owner;
  std::string name;
};

// Exactly one slash must remain inside once the outer ones are gone: "/a/b/" gives a and b, while
// "a" and "a/b/c" are refused.
Result<Repo> SplitRepository(std::string_view given) {
  std::string_view r = TrimSpace(given);
  while (r.starts_with('/')) r.remove_prefix(1);
  while (r.ends_with('/')) r.remove_suffix(1);
  const size_t slash = r.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == r.size() ||
      r.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("forgejo repository must be owner/name, got {}", Quote(given)));
  }
  return Repo{std::string(r.substr(0, slash)), std::string(r.substr(slash + 1))};
}

}  // namespace

Result<std::vector<std::string>> Forgejo::ListBranches(const Context& ctx) const {
  std::string_view base = TrimSpace(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return Fail("forgejo API URL is not configured");
  auto repo = SplitRepository(repository);
  if (!repo) return Fail(repo.error());
  const std::string_view tok = TrimSpace(token);
  const std::string prefix =
      fmt::format("{}/repos/{}/{}/branches", base, PathEscape(repo->owner), PathEscape(repo->name));
  // UrlOrigin lower-cases the scheme, so "HTTPS" passes too, and it is empty for a URL it cannot
  // read, which is refused unless the host is loopback.
  if (!tok.empty() && UrlOrigin(prefix).rfind("https://", 0) != 0 && !IsLoopbackUrl(prefix)) {
    return Fail(fmt::format("forge token is sent only over https, not to {}", UrlOrigin(prefix)));
  }
  const httpclient::Client client = ClientFor(http.get(), {}, !tok.empty());

  std::vector<std::string> names;
  for (int page = 1; page <= kMaxPages; page++) {
    httpclient::Request req{.url = fmt::format("{}?limit={}&page={}", prefix, kPageSize, page)};
    req.headers.Set("Accept", "application/json");
    if (!tok.empty()) req.headers.Set("Authorization", "token " + std::string(tok));
    auto r = FetchLimited(ctx, client, req, kPageBytes, kErrorBodyBytes);
    if (!r) return Wrap(r.error(), "list forgejo branches");
    if (r->status != 200) {
      return Fail(
          fmt::format("list forgejo branches: {}: {}", StatusLine(r->status), TrimSpace(r->body)));
    }
    // With exceptions turned off, bad JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return Fail("decode forgejo branches: invalid JSON");
    if (!j.is_array()) return Fail("decode forgejo branches: answer is not a JSON array");
    for (const auto& entry : j) {
      if (!entry.is_object()) return Fail("decode forgejo branches: entry is not a JSON object");
      auto it = entry.find("name");
      if (it == entry.end() || !it->is_string()) continue;
      std::string_view name = TrimSpace(it->get_ref<const std::string&>());
      if (!name.empty()) names.emplace_back(name);
    }
    // Counts raw entries, not kept names, so a skipped entry does not end the walk early. Exactly
    // 50 branches take a second request, answered by an empty page.
    if (j.size() < static_cast<size_t>(kPageSize)) return names;
  }
  // Reached only after 200 full pages, 10,000 entries; failing avoids passing off a partial list
  // as complete.
  return Fail(fmt::format("list forgejo branches: more than {} pages", kMaxPages));
}

}  // namespace steerd::forge
