/*
 * Matches a request's method and path against the registered routes and runs the handler of the
 * best one, or answers the request itself. Handle splits a pattern into literal and wildcard
 * segments and files the route under its segment count; Serve and Match then look at routes with
 * as many segments as the path. A path goes through a fixed order: the clean-path check,
 * splitting, Best and, in Serve, Allowed to tell a 405 from a 404. Routes have to be registered
 * before requests are served, as Handle grows the vectors that Serve reads with no locking.
 */
#include "api/router.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/percent.h"

namespace steerd::api {
namespace {

// Keeps empty segments: "/a/" gives "a" and "", and "/" gives a single "". The views point into
// path, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool IsCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  // A trailing slash leaves path empty here and is accepted, so "/a/" is clean, while "/a//" is
  // not because it holds an empty segment.
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

void PlainText(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Works in a single pass over the input, so an ampersand brought in by one replacement is not
// escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  std::vector<std::string_view> kept;
  for (auto seg : SplitSegments(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to drop, ".." is ignored, so the result cannot climb above the root:
      // "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  // Read from the original path, since kept has lost the final empty segment. "/a//b/../" keeps a
  // and ends as "/a/"; when nothing is kept, the result is "/".
  bool trailing = path.size() > 1 && path.ends_with('/');
  if (trailing || out.empty()) out += '/';
  return out;
}

void WriteNotFound(http::ResponseWriter& w) { PlainText(w, 404, "404 page not found\n"); }

void WriteRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view location) {
  std::string target(location);
  // A redirect to the clean path would otherwise lose the query. The Location header takes this
  // text as it is, while the HTML body needs it escaped.
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", target);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    (void)w.Write("<a href=\"" + HtmlEscape(target) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(301);
}

// The segments of a path, each percent-decoded once (a segment whose escapes
// are broken stays as written). Without an escape they are views of the path
// itself; only the segments of an escaped path are copied.
class Router::PathSegments {
 public:
  // False when the path has more segments than any pattern.
  bool Split(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    const bool escaped = path.find('%') != std::string_view::npos;
    // Reserved whole, so that growing never moves what views_ point to.
    if (escaped) decoded_.reserve(kMaxSegments);
    while (true) {
      // A trailing slash counts as one more, empty segment, so eight names and a final slash are
      // too many.
      if (size_ == kMaxSegments) return false;
      size_t slash = path.find('/');
      std::string_view seg = path.substr(0, slash);
      // Decoding follows splitting, so an escaped slash stays within its segment: "a%2Fb" is one
      // segment that reads "a/b".
      if (escaped && seg.find('%') != std::string_view::npos) {
        if (auto decoded = PercentDecode(seg)) {
          decoded_.push_back(std::move(*decoded));
          seg = decoded_.back();
        }
      }
      views_[size_++] = seg;
      if (slash == std::string_view::npos) return true;
      path.remove_prefix(slash + 1);
    }
  }
  std::span<const std::string_view> View() const { return {views_.data(), size_}; }

 private:
  std::array<std::string_view, kMaxSegments> views_;
  size_t size_ = 0;
  std::vector<std::string> decoded_;
};

void Router::Handle(std::string_view method, std::string_view pattern, RouteHandler handler,
                    bool serve_head) {
  Route route{std::string(method), {}, std::move(handler), serve_head};
  for (auto seg : SplitSegments(pattern)) {
    // The name needs at least one character: "{nodeId}" is a wildcard named nodeId, while "{}" is
    // a literal.
    bool wild = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(
        Segment{std::string(wild ? seg.substr(1, seg.size() - 2) : seg), wild});
  }
  size_t length = route.segments.size();
  // Thrown before either vector changes, so a refused pattern leaves the router as it was.
  if (length > kMaxSegments) throw std::logic_error("api: a route pattern has too many segments");
  if (by_length_.size() <= length) by_length_.resize(length + 1);
  // This is the index the route is about to get, so it has to be taken before the push_back to
  // routes_. An index stays valid when routes_ grows, which a pointer might not.
  by_length_[length].push_back(routes_.size());
  routes_.push_back(std::move(route));
}

namespace {

// Equality without a library call: methods and segments are a few bytes.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether the route's pattern matches the segments, of which it has as many;
// counts its literal segments.
template <typename Route>
bool Matches(const Route& route, std::span<const std::string_view> segments, int* literals) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = route.segments[i];
    if (seg.wildcard) {
      if (segments[i].empty()) return false;
    } else {
      if (!SameText(seg.text, segments[i])) return false;
      ++*literals;
    }
  }
  return true;
}

}  // namespace

const Router::Route* Router::Best(std::string_view method,
                                  std::span<const std::string_view> segments) const {
  if (segments.size() >= by_length_.size()) return nullptr;
  const bool head = method == "HEAD";
  const Route* best = nullptr;
  // Starts below zero so that a matching route made of wildcards alone, with 0 literals, can still
  // win.
  int best_literals = -1;
  for (size_t index : by_length_[segments.size()]) {
    const Route& route = routes_[index];
    if (!SameText(route.method, method) && !(head && route.method == "GET" && route.serve_head)) {
      continue;
    }
    int literals = 0;
    // Strictly greater, so on a tie the route registered first stays. For GET /v1/nodes/ssh-key
    // the literal route scores 3 and /v1/nodes/{nodeId} scores 2.
    if (Matches(route, segments, &literals) && literals > best_literals) {
      best = &route;
      best_literals = literals;
    }
  }
  return best;
}

std::string Router::Allowed(std::span<const std::string_view> segments) const {
  if (segments.size() >= by_length_.size()) return {};
  std::vector<std::string_view> methods;
  for (size_t index : by_length_[segments.size()]) {
    const Route& route = routes_[index];
    int literals = 0;
    if (!Matches(route, segments, &literals)) continue;
    methods.push_back(route.method);
    if (route.method == "GET" && route.serve_head) methods.push_back("HEAD");
  }
  std::sort(methods.begin(), methods.end());
  // A literal and a wildcard route with the same method can both match; unique drops neighbouring
  // duplicates, hence the sort before it.
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (auto m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

std::optional<size_t> Router::Match(std::string_view method, std::string_view path) const {
  if (!IsCleanPath(path)) return std::nullopt;
  PathSegments segments;
  if (!segments.Split(path)) return std::nullopt;
  const Route* best = Best(method, segments.View());
  if (best == nullptr) return std::nullopt;
  return static_cast<size_t>(best - routes_.data());
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  if (!IsCleanPath(r.path)) {
    WriteRedirect(w, r, CleanPath(r.path));
    return;
  }
  PathSegments segments;
  if (!segments.Split(r.path)) {
    WriteNotFound(w);
    return;
  }
  std::span<const std::string_view> view = segments.View();
  if (const Route* best = Best(r.method, view)) {
    std::array<Capture, kMaxSegments> captures;
    size_t n = 0;
    for (size_t i = 0; i < view.size(); ++i) {
      // Captures come out in path order: /v1/deployments/n1/web/logs gives node as n1 and unit as
      // web.
      if (best->segments[i].wildcard) captures[n++] = Capture{best->segments[i].text, view[i]};
    }
    best->handler(w, r, Captures(captures.data(), n));
    return;
  }
  // No route took the method. A non-empty list means the path is known under other methods; an
  // empty one leads to the 404 below.
  if (std::string allow = Allowed(view); !allow.empty()) {
    w.Header().Set("Allow", allow);
    PlainText(w, 405, "Method Not Allowed\n");
    return;
  }
  WriteNotFound(w);
}

}  // namespace steerd::api
