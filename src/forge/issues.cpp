/*
 * Creates issues with attachments in one Forgejo repository and checks that the repository is
 * private. Open validates the settings once; after that, each operation builds its request through
 * Authorized and turns an unexpected status into a ResponseError. Create and Attach do not check
 * privacy themselves, so a caller that depends on it must call RequirePrivate first. Attach needs
 * the number that Create returned.
 */
#include "forge/issues.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/percent.h"
#include "core/text.h"
#include "core/utf8.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "httpclient/status_text.h"

namespace steerd::forge {
namespace {

constexpr size_t kErrorBodyBytes = 4096;

std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Error ResponseError(std::string_view context, const httpclient::Response& response) {
  // The limit is applied before trimming, so the quoted text can be shorter than 4096 bytes.
  const std::string body = ValidUtf8(response.body, kErrorBodyBytes);
  return Error(
      fmt::format("{}: {}: {}", context, httpclient::StatusText(response.status), TrimSpace(body)));
}

// The constructor is private, so a new object comes from here with its settings checked. Blanks
// and outer slashes are tolerated, but the repository needs exactly one inner slash with text on
// both sides.
Result<Issues> Issues::Open(IssuesSettings s) {
  std::string_view base = TrimSpace(s.BaseURL);
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string_view repo = TrimSlashes(TrimSpace(s.Repository));
  const size_t slash = repo.find('/');
  const std::string_view token = TrimSpace(s.Token);
  if (base.empty() || token.empty() || slash == std::string_view::npos || slash == 0 ||
      slash + 1 == repo.size() || repo.find('/', slash + 1) != std::string_view::npos) {
    return Fail("Forgejo feedback destination is not configured");
  }
  Issues out;
  // Owner and name are escaped separately so that the slash between them stays a path separator.
  out.base_ = fmt::format("{}/repos/{}/{}", base, PercentEncode(repo.substr(0, slash)),
                          PercentEncode(repo.substr(slash + 1)));
  out.token_ = std::string(token);
  // The fallback keeps http_ non-null, which the other methods rely on when they dereference it.
  out.http_ = s.HTTP ? std::move(s.HTTP) : std::make_shared<const httpclient::Client>();
  return out;
}

// The path is appended as it stands, so it must start with "/" or be empty, which addresses the
// repository itself.
httpclient::Request Issues::Authorized(std::string method, std::string_view path) const {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = base_ + std::string(path);
  r.headers.Set("Accept", "application/json");
  r.headers.Set("Authorization", "token " + token_);
  return r;
}

Status Issues::RequirePrivate(const Context& ctx) const {
  auto resp = http_->Do(ctx, Authorized("GET", ""));
  if (!resp) return Fail(resp.error().Wrap("verify private Forgejo repository"));
  if (resp->status != 200) return Fail(ResponseError("verify private Forgejo repository", *resp));
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("decode Forgejo repository: the answer is no JSON object");
  }
  auto it = doc.find("private");
  // Only an explicit true passes; a missing field or one of another type is refused just like
  // false.
  if (it == doc.end() || !it->is_boolean() || !it->get<bool>()) {
    return Fail("refusing to send feedback to a public Forgejo repository");
  }
  return {};
}

Result<int64_t> Issues::Create(const Context& ctx, std::string_view title,
                               std::string_view body) const {
  httpclient::Request r = Authorized("POST", "/issues");
  r.headers.Set("Content-Type", "application/json");
  // Markup characters escaped and invalid UTF-8 replaced, as the forge's own
  // clients write JSON.
  r.body = "{\"body\":";
  AppendJsonString(r.body, body);
  r.body += ",\"title\":";
  AppendJsonString(r.body, title);
  r.body += "}";
  auto resp = http_->Do(ctx, r);
  if (!resp) return Fail(resp.error().Wrap("create Forgejo issue"));
  // Creation is answered with 201, so even a 200 counts as a failure here.
  if (resp->status != 201) return Fail(ResponseError("create Forgejo issue", *resp));
  // The forge has already reported the issue as created, so an error from here on does not mean
  // that none exists; a blind retry could create a second.
  auto answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Fail("decode created Forgejo issue: the answer is no JSON object");
  }
  auto it = answer.find("number");
  if (it != answer.end() && !it->is_number_integer()) {
    return Fail("decode created Forgejo issue: number is no integer");
  }
  // A missing number becomes 0 and falls into the same refusal as a zero or negative one. The type
  // check above keeps get from throwing.
  const int64_t number = it == answer.end() ? 0 : it->get<int64_t>();
  if (number <= 0) return Fail("created Forgejo issue has no issue number");
  return number;
}

Status Issues::Attach(const Context& ctx, int64_t number, std::string_view file_name,
                      std::string_view data) const {
  // 16 random bytes give a boundary of 32 hex digits, fresh for each upload, so a match inside the
  // file data is practically impossible.
  auto random = crypto::RandomBytes(16);
  if (!random) return Fail(random.error().Wrap("attach Forgejo screenshot"));
  const std::string boundary = crypto::HexEncode(*random);
  httpclient::Request r = Authorized("POST", fmt::format("/issues/{}/assets", number));
  r.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  r.body = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, file_name);
  r.body.append(data);
  // The line break before the closing boundary belongs to the delimiter, not to the file, so the
  // data arrives byte for byte.
  r.body += fmt::format("\r\n--{}--\r\n", boundary);
  auto resp = http_->Do(ctx, r);
  if (!resp) return Fail(resp.error().Wrap("attach Forgejo screenshot"));
  if (resp->status != 201) return Fail(ResponseError("attach Forgejo screenshot", *resp));
  return {};
}

}  // namespace steerd::forge
