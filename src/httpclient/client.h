#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/headers.h"

namespace steerd::httpclient {

// The text of the error a request returns when the answer's body passes the
// client's limit.
inline constexpr std::string_view kResponseTooLarge = "http: response body too large";

// Whether the error, or any error it wraps, is the body-limit failure.
bool IsResponseTooLarge(const Error& err);

// Receives the final answer's body as it arrives, with its status and
// headers; a failure stops the transfer and is returned by Do.
using BodySink =
    std::function<Status(int status, const http::Headers& headers, std::string_view chunk)>;

// Fills buf with the next piece of a request body and returns how many bytes
// it wrote; 0 before the announced size is reached, or a failure, ends the
// transfer with an error.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

// One outbound request. The body is sent as given; no Content-Type is added
// unless the headers name one.
struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;
  // When set, the body is read from here instead, body_size bytes exactly,
  // so a large upload never sits in memory whole.
  BodySource body_source;
  uint64_t body_size = 0;
  // When set, the answer's body goes here instead of into Response::body,
  // and the client's body limit does not apply: a large download never sits
  // in memory whole.
  BodySink body_sink;
};

// The final answer: status, header lines in order (repeated names kept) and
// the whole body.
struct Response {
  int status = 0;
  std::string reason;  // the status line's text after the code, e.g. "Not Found"
  http::Headers headers;
  std::string body;
};

// Settings of one client; every request made through it uses them.
struct Options {
  // Bounds each request as a whole; zero means only the context bounds it.
  std::chrono::milliseconds timeout{30'000};
  // Bounds connection set-up (TCP and TLS); zero means the library default.
  std::chrono::milliseconds connect_timeout{10'000};
  // Answers with a longer body fail with kResponseTooLarge.
  size_t max_body_bytes = 10u << 20;
  // When set, every connection goes to this unix socket; the URL still gives
  // the Host header and the path.
  std::string unix_socket;
  // When set ("host:port"), every TCP connection goes to this address whatever
  // host the URL names; TLS still checks the certificate against, and sends
  // as server name, the URL's host.
  std::string connect_to;
  // A PEM file of the certificate authorities to trust instead of the
  // system's.
  std::string ca_file;
  // Skips certificate verification; only for peers whose certificate comes
  // from a private authority the client cannot know.
  bool insecure_skip_verify = false;
  // Redirects are answers unless this is set (then at most 10 are followed).
  bool follow_redirects = false;
  std::string user_agent = "steerd";
};

// An HTTP/1.1 client over http and https. Safe to share between threads: each
// request runs on its own connection state.
class Client {
 public:
  explicit Client(Options options = {});

  // Sends the request and reads the whole answer. Fails when the transfer
  // fails, when the context ends first (kCanceled or kDeadline), when the
  // client's timeout passes (kDeadline), or when the body passes the limit.
  // Any HTTP status is an answer, not a failure.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // Receives a streamed body piece by piece with the answer's status: true
  // asks for more, false ends the transfer early without failing it, and an
  // error fails the request with that error.
  using BodySink = std::function<Result<bool>(int status, std::string_view piece)>;

  // As Do, but the body goes to the sink as it arrives, never held whole;
  // the answer returned has an empty body. The body limit does not apply.
  Result<Response> Stream(const Context& ctx, const Request& request, BodySink sink) const;

  const Options& options() const { return options_; }

  struct Transfer;

 private:
  Result<Response> Perform(const Context& ctx, const Request& request, Transfer& transfer) const;

  Options options_;
};

}  // namespace steerd::httpclient
