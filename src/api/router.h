#pragma once

#include <functional>
#include <optional>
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
  static std::vector<std::string> DecodedSegments(std::string_view path);
  // The best route for the method among those matching the segments; the
  // methods of the others that match go to `allowed` when given.
  const Route* Best(std::string_view method, const std::vector<std::string>& segments,
                    std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
  // The places in routes_ of the routes of each number of segments, in
  // registration order: a path is matched against those of its own length.
  std::vector<std::vector<size_t>> by_length_;
};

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
