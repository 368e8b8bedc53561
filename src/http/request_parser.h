#pragma once

// The request reader the server and ReadRequests share. Private to the http
// module: only its .cpp files include it (it carries the HTTP library).

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "http/body_bytes.h"
#include "http/headers.h"

namespace steerd::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A chunk-size line with its extensions, or a chunked body's trailer
// section, past this is refused: the server holds a line whole until it
// ends, and no client of the API sends either.
inline constexpr size_t kMaxFramingBytes = 8 * 1024;

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a request into plain strings: fields of any length up to the header
// limit (the container of the HTTP library refuses long ones by throwing),
// the body into memory up to the server's limit. Framing that two parties
// could read two ways is refused before any body byte is taken.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(uint64_t max_body) : max_body_(max_body) {}

  // Before the body is read: the most it may hold.
  void SetBodyLimit(uint64_t max_body) { max_body_ = max_body; }

  std::string method, target;
  int version = 11;
  Headers headers;
  BodyBytes body;
  // The body passed the server's limit; what came before it is kept.
  bool over_limit = false;
  // The status that refuses the request, 0 when it is acceptable.
  int refuse = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // Trailer fields of a chunked body are not part of the request.
    if (header_done_) {
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > kMaxFramingBytes) Refuse(400, ec);
      return;
    }
    headers.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    header_done_ = true;
    auto codings = headers.Values("Transfer-Encoding");
    if (!codings.empty()) {
      std::vector<std::string_view> list;
      for (auto v : codings) {
        size_t start = 0;
        for (;;) {
          size_t comma = v.find(',', start);
          auto item =
              Trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
          if (!item.empty()) list.push_back(item);
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
      // A body whose end is not chunk-framed would otherwise run on as the
      // next request; a length beside chunk framing is read two ways.
      if (list.empty() || !EqualFold(list.back(), "chunked") || headers.Has("Content-Length")) {
        return Refuse(400, ec);
      }
      for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (EqualFold(list[i], "chunked")) return Refuse(400, ec);
      }
      // Other codings would hand the handler bytes it cannot read.
      if (list.size() > 1) return Refuse(501, ec);
    }
    if (version >= 11 && headers.Count("Host") != 1) return Refuse(400, ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    if (length && *length > max_body_) {
      over_limit = true;
      ec = bhttp::error::body_limit;
    }
    // Its memory is taken as its room is (see Conn::ContinueBody), not for
    // the length a client merely declares.
  }
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    return Append(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (extensions.size() > kMaxFramingBytes) Refuse(400, ec);
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                            beast::error_code& ec) override {
    return Append(data, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Append(beast::string_view data, beast::error_code& ec) {
    if (received_ + data.size() > max_body_) {
      over_limit = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    received_ += data.size();
    body.append(data.data(), data.size());
    return data.size();
  }
  void Refuse(int status, beast::error_code& ec) {
    refuse = status;
    ec = bhttp::error::bad_transfer_encoding;
  }

  uint64_t max_body_;
  uint64_t received_ = 0;  // body bytes so far, taken off or not
  size_t trailer_bytes_ = 0;
  bool header_done_ = false;
};

}  // namespace steerd::http::internal
