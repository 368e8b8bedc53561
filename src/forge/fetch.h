#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::forge {

// An answer read no further than the reader needs.
struct Fetched {
  int status = 0;
  std::string body;
};

// GETs the URL and keeps at most max_bytes of the body: a 200 answer with a
// longer body fails with the client's too-large error, any other answer is
// cut there (an error page is only quoted, never read whole).
Result<Fetched> FetchLimited(const Context& ctx, const httpclient::Client& client,
                             const httpclient::Request& request, size_t max_ok, size_t max_other);

// The client a request goes through: the caller's settings, or the defaults
// when it gave none. A request carrying credentials never follows a
// redirect, so they cannot reach a host they were not meant for.
httpclient::Client ClientFor(const httpclient::Client* given, httpclient::Options defaults,
                             bool carries_credentials);

// "404 Not Found": the status and its reason phrase, as messages print it.
std::string StatusLine(int status);

// Whether the URL's host is a loopback address ("localhost", 127.0.0.0/8, ::1).
bool IsLoopbackUrl(std::string_view url);

// "scheme://host:port" of an http or https URL in lower case, with the
// scheme's default port filled in; empty for anything else.
std::string UrlOrigin(std::string_view url);

// A text escaped as one URL path segment.
std::string PathEscape(std::string_view text);

}  // namespace steerd::forge
