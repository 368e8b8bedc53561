/*
 * Runs a byte string through a fresh RequestParser for each request, each starting where the last
 * stopped consuming, and ends at the first incomplete, refused or over-limit one.
 */
#include "http/request_reader.h"

#include "http/request_parser.h"

namespace steerd::http {

std::vector<ReadRequest> ReadRequests(std::string_view bytes, size_t max_header_bytes,
                                      uint64_t max_body_bytes) {
  using internal::RequestParser;
  namespace bhttp = boost::beast::http;
  std::vector<ReadRequest> out;
  while (!bytes.empty()) {
    RequestParser p(max_body_bytes);
    p.header_limit(static_cast<std::uint32_t>(max_header_bytes));
    // The library's own limit is off: RequestParser counts against max_body_bytes itself and sets
    // over_limit.
    p.body_limit(boost::none);
    p.eager(true);
    boost::beast::error_code ec;
    while (!p.is_done()) {
      size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more || (!ec && !p.is_done())) {
      if (!p.is_header_done() || !p.over_limit) break;
    }
    ReadRequest r;
    if (ec && !p.over_limit) {
      // Refuse reports its 400 and 501 through one error code, so the status it stored is taken
      // first.
      r.refuse = p.refuse != 0 ? p.refuse : ec == bhttp::error::header_limit ? 431 : 400;
      out.push_back(std::move(r));
      break;
    }
    r.method = std::move(p.method);
    r.target = std::move(p.target);
    r.version = p.version;
    r.headers = std::move(p.headers);
    r.body.assign(p.body.data(), p.body.size());
    r.over_limit = p.over_limit;
    out.push_back(std::move(r));
    // The rest of this body was not consumed, so the bytes left do not start a request.
    if (p.over_limit) break;
  }
  return out;
}

}  // namespace steerd::http
