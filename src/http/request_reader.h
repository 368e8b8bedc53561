#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace steerd::http {

// One request as the server's reader takes it off the wire.
struct ReadRequest {
  // The status that refuses the request (400, 431, 501); 0 when it was read.
  int refuse = 0;
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  std::string body;
  // The body passed the limit; only what came before it is kept.
  bool over_limit = false;
};

// Reads the requests in bytes one after another, as a connection would,
// until the bytes end (an incomplete last request is left out), a request is
// refused (it is the last one) or one passes the body limit.
std::vector<ReadRequest> ReadRequests(std::string_view bytes, size_t max_header_bytes,
                                      uint64_t max_body_bytes);

}  // namespace steerd::http
