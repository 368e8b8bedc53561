/*
 * Plays a browser's part in tests: it keeps cookies, sends them by path and follows redirects by
 * hand to record each hop. Send asks CookieHeader for the cookies that fit the URL's path,
 * performs the request, and passes each Set-Cookie line to Keep before it goes on. A cookie set by
 * a redirect is therefore already sent with the next request. Cookies are matched by path alone;
 * the host plays no part.
 */
#include "support/api/browser.h"

#include <algorithm>
#include <ctime>

#include "core/text.h"
#include "http/headers.h"
#include "support/oidc/fake_provider.h"

namespace steerd::testing {
namespace {

// "scheme://authority" of a URL.
std::string Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

// A prefix counts only at a segment border: "/api" covers "/api/x" but not "/apix". The index is
// in range because an equal path has returned already, so the request path is longer here.
bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

}  // namespace

std::string UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  if (scheme != std::string_view::npos) {
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return std::string(rest.substr(0, rest.find('?')));
}

std::string UrlQueryValue(std::string_view url, std::string_view key) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  return FormValue(ParseForm(url.substr(q + 1)), key);
}

void Browser::Keep(std::string_view line) {
  size_t semi = line.find(';');
  std::string_view pair = TrimSpace(line.substr(0, semi));
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  // The path is "/" unless a Path attribute replaces it; it is not derived from the request URL.
  Stored c{std::string(TrimSpace(pair.substr(0, eq))), std::string(TrimSpace(pair.substr(eq + 1))),
           "/"};
  bool expired = false;
  std::string_view attrs = semi == std::string_view::npos ? "" : line.substr(semi + 1);
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    std::string_view attr = TrimSpace(attrs.substr(0, next));
    size_t aeq = attr.find('=');
    std::string_view key = attr.substr(0, aeq);
    std::string_view val = aeq == std::string_view::npos ? "" : attr.substr(aeq + 1);
    if (http::EqualFold(key, "Path")) c.path = std::string(val);
    if (http::EqualFold(key, "Max-Age") && std::stoll(std::string(val)) <= 0) expired = true;
    if (http::EqualFold(key, "Expires")) {
      // timegm reads the fields as UTC, which suits the GMT in the format. A date in another
      // format is ignored and does not expire the cookie.
      std::tm tm{};
      if (strptime(std::string(val).c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) != nullptr &&
          timegm(&tm) <= std::time(nullptr)) {
        expired = true;
      }
    }
    if (next == std::string_view::npos) break;
    attrs.remove_prefix(next + 1);
  }
  // Name and path together identify a cookie. The old one goes in either case, so an expired line
  // works as a deletion.
  std::erase_if(cookies_, [&](const Stored& s) { return s.name == c.name && s.path == c.path; });
  if (!expired) cookies_.push_back(std::move(c));
}

std::string Browser::CookieHeader(std::string_view path) const {
  std::string out;
  // Longer paths first, as browsers send them.
  std::vector<const Stored*> fit;
  for (const auto& c : cookies_) {
    if (PathMatches(path, c.path)) fit.push_back(&c);
  }
  // The sort is stable, so cookies with paths of equal length stay in the order they were stored.
  std::stable_sort(fit.begin(), fit.end(), [](const Stored* a, const Stored* b) {
    return a->path.size() > b->path.size();
  });
  for (const Stored* c : fit) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

std::optional<std::string> Browser::Cookie(std::string_view name) const {
  for (const auto& c : cookies_) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

void Browser::SetCookie(std::string name, std::string value, std::string path) {
  std::erase_if(cookies_, [&](const Stored& s) { return s.name == name && s.path == path; });
  cookies_.push_back({std::move(name), std::move(value), std::move(path)});
}

Result<httpclient::Response> Browser::Get(std::string url, bool follow) {
  httpclient::Request request;
  request.url = std::move(url);
  return Send(std::move(request), follow);
}

Result<httpclient::Response> Browser::Send(httpclient::Request request, bool follow) {
  // hops_ describes the latest Send only.
  hops_.clear();
  for (int hop = 0;; ++hop) {
    std::string cookies = CookieHeader(UrlPath(request.url));
    if (!cookies.empty()) request.headers.Set("Cookie", cookies);
    auto resp = client_.Do(Context::Background(), request);
    if (!resp) return resp;
    Hop h{
        request.method, request.url, resp->status, std::string(resp->headers.Get("Location")), {}};
    for (auto line : resp->headers.Values("Set-Cookie")) {
      h.set_cookies.emplace_back(line);
      Keep(line);
    }
    hops_.push_back(h);
    bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 ||
                    resp->status == 307 || resp->status == 308;
    // The first request is hop 0, so at most 11 are sent. At the limit the redirect response
    // itself is returned, not an error.
    if (!follow || !redirect || h.location.empty() || hop == 10) return resp;
    std::string next = h.location;
    // A location starting with a slash lacks scheme and host, so they are taken from the URL just
    // requested. This must happen before request is replaced.
    if (next.starts_with("/")) next = Origin(request.url) + next;
    // A fresh request drops the former method, headers and body, for 307 and 308 too; cookies are
    // worked out anew at the top of the loop.
    request = httpclient::Request{};
    request.url = std::move(next);
  }
}

}  // namespace steerd::testing
