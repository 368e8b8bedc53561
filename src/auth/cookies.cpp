/*
 * Reads cookies from a request and writes the Set-Cookie headers for the session and the login
 * flow. The session cookie covers the whole site and ends at a fixed date, while flow cookies are
 * confined to the login path and live for a fixed number of seconds. Setting and clearing have to
 * agree on the path, because a browser identifies a cookie by its name, domain and path.
 */
#include "auth/cookies.h"

#include <fmt/format.h>

#include <ctime>

#include "core/ascii.h"

namespace steerd::auth {
namespace {

// Starts with "; " because it is appended straight after the last attribute of each cookie.
constexpr std::string_view kFlags = "; Secure; HttpOnly; SameSite=Lax";

// The HTTP date of a Unix second ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

std::optional<std::string> RequestCookie(const http::Request& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view pair = TrimBlanks(line.substr(0, semi));
      // The line moves on before any continue below, so a malformed or unrelated pair is skipped
      // and the loop still ends.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // Only the first "=" separates name from value, so "a=b=c" is cookie a with value "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimBlanks(pair.substr(eq + 1));
      // A quoted value stands for its inside.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        // The size test above keeps a lone quote from counting as both the opening and the closing
        // one.
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void SetSessionCookie(http::ResponseWriter& w, std::string_view signed_value, int64_t expiry_unix) {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}{}", kSessionCookie,
                                           signed_value, HttpDate(expiry_unix), kFlags));
}

void SetFlowCookie(http::ResponseWriter& w, std::string_view name, std::string_view value) {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path={}; Max-Age={}{}", name, value,
                                           kFlowCookiePath, kFlowCookieMaxAge, kFlags));
}

void ClearCookie(http::ResponseWriter& w, std::string_view name) {
  // Clearing on another path would leave the original cookie in the browser.
  std::string_view path = name == kSessionCookie ? std::string_view("/") : kFlowCookiePath;
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path={}; Max-Age=0{}", name, path, kFlags));
}

}  // namespace steerd::auth
