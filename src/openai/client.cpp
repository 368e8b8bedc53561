/*
 * Turns project and service-account operations into HTTP requests and their JSON answers into
 * plain structs. A public method hands its request to Do, which runs Attempt once or up to three
 * times and returns the raw body for the method to decode. Lookups by name go through FindByName,
 * which fetches listing pages by way of Do. Failures are returned as values, and only those that
 * stem from an API answer carry api, which the retry rule and IsNotFound look at.
 */
#include "openai/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/percent.h"
#include "core/text.h"
#include "core/utf8.h"
#include "httpclient/status_text.h"

namespace steerd::openai {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRetriedAttempts = 3;
constexpr auto kRetryStep = 250ms;
constexpr size_t kMaxErrorMessage = 500;
// A listing page of a hundred projects is a few kilobytes; anything far
// larger is not an answer of this API.
constexpr size_t kMaxAnswerBytes = 1 << 20;

std::string ProjectPath(std::string_view project_id) {
  return "/v1/organization/projects/" + PercentEncode(project_id);
}

// Answers empty for a missing, null or non-string member. The type test must come before get,
// which throws on a mismatch.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t Number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// For failures without an HTTP status to judge: Do does not repeat them, and IsNotFound is false
// for them.
Failure Plain(Error e) { return Failure{std::move(e), std::nullopt}; }

// Listing items are copied out of their page, and a copy recurses once per
// level of nesting.
Result<json> Decode(const std::string& body) {
  if (!JsonNestingWithin(body)) {
    return Fail(
        fmt::format("openai: decode response: nested deeper than {} levels", kMaxJsonNesting));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value. An array or bare value
  // is refused as well, since the callers look up members by key.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail("openai: decode response: not a JSON object");
  }
  return j;
}

Project ToProject(const json& j) {
  return Project{Text(j, "id"), Text(j, "name"), Number(j, "created_at"), Number(j, "archived_at"),
                 Text(j, "status")};
}

// One page of a listing: its items, and the ID to continue after (empty on
// the last page).
struct Page {
  json items;
  std::string next;
};

Result<Page> DecodePage(const std::string& body) {
  auto j = Decode(body);
  if (!j) return Fail(j.error());
  auto data = j->find("data");
  if (data == j->end() || !data->is_array()) {
    return Fail("openai: decode response: no \"data\" list");
  }
  // The list is copied because j ends with this function.
  Page p{*data, ""};
  auto more = j->find("has_more");
  // The next ID is taken only when has_more is true; without a last_id it stays empty, which ends
  // the walk.
  if (more != j->end() && more->is_boolean() && more->get<bool>()) p.next = Text(*j, "last_id");
  return p;
}

// Walks a listing page after page (each continuing after the previous
// page's last ID) to the first object of exactly that name.
template <typename Get>
CallResult<std::optional<json>> FindByName(const std::string& first_page, const std::string& name,
                                           Get get) {
  // The first path must already have a query, since later ones append to it with an ampersand.
  // They are rebuilt from first_page, so a path never gathers more than one added "after".
  std::string path = first_page;
  for (;;) {
    auto body = get(path);
    // A failed page fails the whole search, so nullopt means that the pages were read to the last
    // one without a match.
    if (!body) return std::unexpected(body.error());
    auto page = DecodePage(*body);
    if (!page) return std::unexpected(Plain(page.error()));
    for (const auto& item : page->items) {
      if (item.is_object() && Text(item, "name") == name) return item;
    }
    if (page->next.empty()) return std::nullopt;
    path = first_page + "&after=" + PercentEncode(page->next);
  }
}

bool MissingManagementScope(const APIError& e) {
  return e.StatusCode == 403 && e.Message.find("Missing scopes") != std::string::npos &&
         e.Message.find("api.management") != std::string::npos;
}

}  // namespace

std::string APIError::Text() const {
  std::string out = fmt::format("openai: {}: {}", StatusCode, Message);
  if (MissingManagementScope(*this)) {
    out +=
        " (the configured admin key lacks the api.management.read scope, so it is a project or "
        "service-account key and not an organisation admin key; generate an organisation admin "
        "key in the OpenAI organisation settings and configure that instead)";
  }
  return out;
}

// Starts from the status's reason phrase and replaces it with the best text the body offers: a
// string under "error", then the message of an error object, then the trimmed body itself. An
// error object without a message falls through to the raw body, leaving Type and Code empty.
APIError DecodeAPIError(int status, std::string_view body) {
  APIError e{status, "", "", httpclient::StatusText(status)};
  auto j = json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto err = j.find("error");
    if (err != j.end() && err->is_string()) {
      e.Message = err->get<std::string>();
      return e;
    }
    if (err != j.end() && err->is_object() && !Text(*err, "message").empty()) {
      e.Type = Text(*err, "type");
      e.Code = Text(*err, "code");
      e.Message = Text(*err, "message");
      return e;
    }
  }
  std::string_view trimmed = TrimSpace(body);
  if (trimmed.empty()) return e;
  e.Message = ValidUtf8(trimmed, kMaxErrorMessage);
  // The dots depend on the trimmed body's length in bytes: 500 gets none, 501 does.
  if (trimmed.size() > kMaxErrorMessage) e.Message += "...";
  return e;
}

bool IsNotFound(const Failure& f) { return f.api && f.api->StatusCode == 404; }

// Fills the gaps once, so that Attempt and Do can use BaseURL, HTTP and Sleep without checks. An
// HTTP client passed in keeps its own time and size limits.
Client::Client(Options options) : o_(std::move(options)) {
  if (o_.BaseURL.empty()) o_.BaseURL = std::string(kDefaultBaseURL);
  if (!o_.HTTP) {
    httpclient::Options http;
    http.timeout = 30s;
    http.max_body_bytes = kMaxAnswerBytes;
    o_.HTTP = std::make_shared<httpclient::Client>(http);
  }
  if (!o_.Sleep) {
    o_.Sleep = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  }
}

// Makes one exchange. A transport error comes back without api; a status outside 200 to 299 comes
// back with the decoded answer, so that callers can tell a 404 or 429 from a lost connection.
CallResult<std::string> Client::Attempt(const Context& ctx, const std::string& method,
                                        const std::string& path,
                                        const std::optional<std::string>& body) {
  httpclient::Request req;
  req.method = method;
  req.url = o_.BaseURL + path;
  req.headers.Set("Authorization", "Bearer " + o_.AdminKey);
  req.headers.Set("Accept", "application/json");
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = o_.HTTP->Do(ctx, req);
  if (!resp) {
    return std::unexpected(Plain(resp.error().Wrap(fmt::format("openai: {} {}", method, path))));
  }
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  APIError api = DecodeAPIError(resp->status, resp->body);
  return std::unexpected(Failure{Error(api.Text()), api});
}

CallResult<std::string> Client::Do(const Context& ctx, const std::string& method,
                                   const std::string& path, const std::optional<std::string>& body,
                                   bool retried) {
  const int attempts = retried ? kRetriedAttempts : 1;
  for (int i = 1;; ++i) {
    auto r = Attempt(ctx, method, path, body);
    if (r) return r;
    const auto& api = r.error().api;
    // Transport errors have no api and end the call at once, even when retried is set, as do 4xx
    // answers other than 429.
    bool transient = api && (api->StatusCode == 429 || api->StatusCode >= 500);
    if (!transient || i >= attempts) return r;
    // The wait grows with the attempt number: 250 ms after the first, 500 ms after the second; the
    // third failure is returned as it is. If the context ends during a wait, its error replaces
    // the API's answer.
    if (!o_.Sleep(ctx, i * kRetryStep)) {
      return std::unexpected(Plain(ctx.Err().value_or(Error::Of(ErrorKind::kCanceled))));
    }
  }
}

CallResult<std::optional<Project>> Client::FindProjectByName(const Context& ctx,
                                                             const std::string& name) {
  auto item = FindByName("/v1/organization/projects?limit=100&include_archived=false", name,
                         [&](const std::string& path) { return Do(ctx, "GET", path, {}, true); });
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::nullopt;
  return ToProject(**item);
}

CallResult<Project> Client::CreateProject(const Context& ctx, const std::string& name) {
  auto body = Do(ctx, "POST", "/v1/organization/projects", json{{"name", name}}.dump(), true);
  if (!body) return std::unexpected(body.error());
  auto j = Decode(*body);
  if (!j) return std::unexpected(Plain(j.error()));
  return ToProject(*j);
}

CallResult<void> Client::ArchiveProject(const Context& ctx, const std::string& project_id) {
  auto body = Do(ctx, "POST", ProjectPath(project_id) + "/archive", std::nullopt, true);
  if (!body) return std::unexpected(body.error());
  return {};
}

CallResult<ServiceAccount> Client::CreateServiceAccount(const Context& ctx,
                                                        const std::string& project_id,
                                                        const std::string& name) {
  auto body = Do(ctx, "POST", ProjectPath(project_id) + "/service_accounts",
                 json{{"name", name}}.dump(), false);
  if (!body) return std::unexpected(body.error());
  auto j = Decode(*body);
  if (!j) return std::unexpected(Plain(j.error()));
  ServiceAccount sa{Text(*j, "id"), Text(*j, "name"), ""};
  // The secret sits one level down, as "value" inside "api_key". FindServiceAccountByName leaves
  // Key empty, so this answer is the one place where the key is taken.
  if (auto key = j->find("api_key"); key != j->end() && key->is_object()) {
    sa.Key = Text(*key, "value");
  }
  return sa;
}

CallResult<void> Client::DeleteServiceAccount(const Context& ctx, const std::string& project_id,
                                              const std::string& account_id) {
  auto body =
      Do(ctx, "DELETE", ProjectPath(project_id) + "/service_accounts/" + PercentEncode(account_id),
         std::nullopt, true);
  if (!body) return std::unexpected(body.error());
  return {};
}

CallResult<std::optional<ServiceAccount>> Client::FindServiceAccountByName(
    const Context& ctx, const std::string& project_id, const std::string& name) {
  auto item = FindByName(ProjectPath(project_id) + "/service_accounts?limit=100", name,
                         [&](const std::string& path) { return Do(ctx, "GET", path, {}, true); });
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::nullopt;
  return ServiceAccount{Text(**item, "id"), Text(**item, "name"), ""};
}

}  // namespace steerd::openai
