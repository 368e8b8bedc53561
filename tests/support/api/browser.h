#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::testing {

// A small browser for end-to-end tests: a real HTTP client that keeps cookies
// (by name and path, with Max-Age and Expires) and follows redirects. Every
// server in the tests is on 127.0.0.1, so cookies are kept per host only,
// and Secure cookies count there as they do in browsers for loopback.
class Browser {
 public:
  struct Hop {
    std::string method;
    std::string url;
    int status = 0;
    std::string location;
    std::vector<std::string> set_cookies;
  };

  // Sends the request with the cookies that fit its path, keeps the answer's
  // cookies, and follows up to 10 redirects with GET when follow is set.
  Result<httpclient::Response> Send(httpclient::Request request, bool follow = true);
  Result<httpclient::Response> Get(std::string url, bool follow = true);

  // The hops of the last Send, the first request included.
  const std::vector<Hop>& hops() const { return hops_; }

  // The value of a cookie whatever its path, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  void SetCookie(std::string name, std::string value, std::string path = "/");
  void ClearCookies() { cookies_.clear(); }

 private:
  struct Stored {
    std::string name;
    std::string value;
    std::string path;
  };
  void Keep(std::string_view set_cookie);
  std::string CookieHeader(std::string_view path) const;

  httpclient::Client client_{httpclient::Options{.timeout = std::chrono::seconds(20)}};
  std::vector<Stored> cookies_;
  std::vector<Hop> hops_;
};

// The path of a URL ("http://h:p/a/b?q" gives "/a/b").
std::string UrlPath(std::string_view url);
// The value of a query parameter of a URL, percent-decoded, or empty.
std::string UrlQueryValue(std::string_view url, std::string_view key);

}  // namespace steerd::testing
