#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/binding.h"
#include "http/message.h"

namespace steerd::api {

// A method-and-path router. A {name} segment matches one non-empty segment
// and captures it percent-decoded; literal segments win over wildcards; GET
// routes also serve HEAD. It answers itself, in plain text: 301 to the clean
// path, 405 with a sorted Allow header, 404.
class Router {
 public:
  using RouteHandler = std::function<void(http::ResponseWriter&, http::Request&, const Captures&)>;

  // A GET route serves HEAD too unless `serve_head` is false.
  void Handle(std::string_view method, std::string_view pattern, RouteHandler handler,
              bool serve_head = true);
  void Serve(http::ResponseWriter& w, http::Request& r) const;
  // The route Serve would run for the method and path, by its place in
  // registration order; empty when Serve would answer itself.
  std::optional<size_t> Match(std::string_view method, std::string_view path) const;

 private:
  // No pattern has more segments, so a path's segments are split in place;
  // a longer path matches nothing.
  static constexpr size_t kMaxSegments = 8;

  struct Segment {
    std::string text;
    bool wildcard;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    RouteHandler handler;
    bool serve_head;
  };
  class PathSegments;

  // The best route for the method among those matching the segments.
  const Route* Best(std::string_view method, std::span<const std::string_view> segments) const;
  // The sorted methods of the routes matching the segments, as an Allow
  // header lists them; empty when no route matches.
  std::string Allowed(std::span<const std::string_view> segments) const;

  std::vector<Route> routes_;
  // The places in routes_ of the routes of each number of segments, in
  // registration order: a path is matched against those of its own length.
  std::vector<std::vector<size_t>> by_length_;
};

// Whether CleanPath would give the path back as it is: nearly every request's
// path is, and then nothing is rebuilt.
bool IsCleanPath(std::string_view path);

// The clean form of a path: no empty, "." or ".." segments; a trailing slash
// is kept.
std::string CleanPath(std::string_view path);

// A plain-text answer with the given status, never sniffed as anything else.
void PlainText(http::ResponseWriter& w, int status, std::string_view body);
// The text with the characters HTML gives meaning to escaped.
std::string HtmlEscape(std::string_view s);

// The router's own plain-text answers.
void WriteNotFound(http::ResponseWriter& w);
void WriteRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view location);

}  // namespace steerd::api
