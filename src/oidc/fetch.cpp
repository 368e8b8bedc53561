/*
 * Gives the module its GET for JSON documents and the shortened body texts used in error messages.
 */
#include "oidc/fetch.h"

#include <fmt/core.h>

#include "core/text.h"
#include "core/utf8.h"

namespace steerd::oidc {

std::string BodyExcerpt(std::string_view body) {
  constexpr size_t kMax = 200;
  std::string flat = FlattenLogValue(ValidUtf8(body, kMax));
  // The raw size decides: a body of 200 bytes gets no "...", one of 201 does.
  return body.size() > kMax ? flat + "..." : flat;
}

Result<std::string> FetchJson(const Context& ctx, const httpclient::Client& http,
                              const std::string& url) {
  httpclient::Request req{.method = "GET", .url = url};
  req.headers.Set("Accept", "application/json");
  auto resp = http.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Fail(fmt::format("GET {}: status {}: {}", url, resp->status, BodyExcerpt(resp->body)));
  }
  // The body is handed over unparsed; callers must check that it is the JSON they expect.
  return std::move(resp->body);
}

}  // namespace steerd::oidc
