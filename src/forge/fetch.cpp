/*
 * Shared helpers for forge requests: bounded body reading, client setup, status text and URL
 * inspection. FetchLimited collects a streamed body under a limit chosen by status. IsLoopbackUrl
 * and UrlOrigin both rest on Split, so they agree on which host a URL names, and a caller can
 * combine them to decide where a token may go.
 */
#include "forge/fetch.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <cctype>
#include <optional>

#include "core/host_port.h"
#include "core/percent.h"
#include "core/text.h"

namespace steerd::forge {

Result<Fetched> FetchLimited(const Context& ctx, const httpclient::Client& client,
                             const httpclient::Request& request, size_t max_ok, size_t max_other) {
  Fetched out;
  auto r = client.Stream(ctx, request, [&](int status, std::string_view piece) -> Result<bool> {
    const size_t max = status == 200 ? max_ok : max_other;
    // A body of exactly max bytes still fits. Beyond it, a 200 fails, while another status keeps
    // what fits: with 4000 of 4096 bytes held, a 200-byte piece adds 96. The body never exceeds
    // max, so the subtraction cannot wrap.
    if (out.body.size() + piece.size() > max) {
      if (status == 200) return Fail(std::string(httpclient::kResponseTooLarge));
      out.body.append(piece.substr(0, max - out.body.size()));
      return false;
    }
    out.body.append(piece);
    return true;
  });
  if (!r) return Fail(r.error());
  out.status = r->status;
  return out;
}

httpclient::Client ClientFor(const httpclient::Client* given, httpclient::Options defaults,
                             bool carries_credentials) {
  // The options are copied into a new client, so turning redirects off does not alter the caller's
  // shared one.
  httpclient::Options options = given ? given->options() : std::move(defaults);
  // Only ever tightened: without credentials the redirect setting stays as given.
  if (carries_credentials) options.follow_redirects = false;
  return httpclient::Client(std::move(options));
}

std::string StatusLine(int status) {
  std::string_view reason;
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A status not listed above prints as its bare number, such as "418".
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

namespace {

struct Parts {
  std::string scheme;
  std::string host;  // an IPv6 address without its brackets
  std::string port;
};

std::optional<Parts> Split(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Parts p;
  p.scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before "@" is looked for, so an "@" in the path or query is not taken
  // for the end of user info. "u:p@Host/x@y" under http leaves host "host" and port "80".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  auto host_port = SplitHostOptionalPort(rest);
  if (!host_port) return std::nullopt;
  p.host = ToLower(host_port->host);
  p.port = std::move(host_port->port);
  if (p.host.empty()) return std::nullopt;
  // Any other scheme without a port keeps it empty.
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
  return p;
}

}  // namespace

bool IsLoopbackUrl(std::string_view url) {
  auto p = Split(url);
  if (!p) return false;
  // Split has already lower-cased the host and removed IPv6 brackets, so plain comparison is
  // enough.
  if (p->host == "localhost" || p->host == "::1") return true;
  in_addr v4{};
  // Works on the text alone, with no name lookup. ntohl puts the first octet on top, so the shift
  // leaves just that octet to compare with 127.
  return ::inet_pton(AF_INET, p->host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// User info, path and query are dropped. With the port filled in, an https URL on host "Forge"
// gives the same origin with or without ":443".
std::string UrlOrigin(std::string_view url) {
  auto p = Split(url);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return "";
  return p->scheme + "://" + JoinHostPort(p->host, p->port);
}

std::string PathEscape(std::string_view text) {
  // The sub-delimiters, ":" and "@" are allowed in a path segment as written.
  return PercentEncode(text, PlusAs::kPlus, "!$&'()*+,;=:@");
}

}  // namespace steerd::forge
