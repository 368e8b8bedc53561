#include "api/router.h"

#include <algorithm>

#include "core/percent.h"

namespace steerd::api {
namespace {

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

// Whether CleanPath would give the path back as it is: it starts with a
// slash and no segment but a trailing one is empty, "." or "..". Nearly every
// request's path is, and then nothing is rebuilt.
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

void PlainText(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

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
  if (IsClean(path)) return std::string(path);
  std::vector<std::string_view> kept;
  for (auto seg : SplitSegments(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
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
  bool trailing = path.size() > 1 && path.ends_with('/');
  if (trailing || out.empty()) out += '/';
  return out;
}

void WriteNotFound(http::ResponseWriter& w) { PlainText(w, 404, "404 page not found\n"); }

void WriteRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view location) {
  std::string target(location);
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

void Router::Handle(std::string_view method, std::string_view pattern, RouteHandler handler,
                    bool serve_head) {
  Route route{std::string(method), {}, std::move(handler), serve_head};
  for (auto seg : SplitSegments(pattern)) {
    bool wild = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(
        Segment{std::string(wild ? seg.substr(1, seg.size() - 2) : seg), wild});
  }
  size_t length = route.segments.size();
  if (by_length_.size() <= length) by_length_.resize(length + 1);
  by_length_[length].push_back(routes_.size());
  routes_.push_back(std::move(route));
}

std::vector<std::string> Router::DecodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  for (auto seg : SplitSegments(path)) {
    auto decoded = PercentDecode(seg);
    segments.push_back(decoded ? std::move(*decoded) : std::string(seg));
  }
  return segments;
}

const Router::Route* Router::Best(std::string_view method, const std::vector<std::string>& segments,
                                  std::vector<std::string>* allowed) const {
  const bool head = method == "HEAD";
  const Route* best = nullptr;
  int best_literals = -1;
  if (segments.size() >= by_length_.size()) return best;
  for (size_t index : by_length_[segments.size()]) {
    const Route& route = routes_[index];
    int literals = 0;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const auto& seg = route.segments[i];
      if (seg.wildcard) {
        match = !segments[i].empty();
      } else {
        match = seg.text == segments[i];
        ++literals;
      }
    }
    if (!match) continue;
    if (route.method == method || (head && route.method == "GET" && route.serve_head)) {
      if (literals > best_literals) {
        best = &route;
        best_literals = literals;
      }
    } else if (allowed != nullptr) {
      allowed->push_back(route.method);
      if (route.method == "GET" && route.serve_head) allowed->push_back("HEAD");
    }
  }
  return best;
}

std::optional<size_t> Router::Match(std::string_view method, std::string_view path) const {
  if (!IsClean(path)) return std::nullopt;
  const Route* best = Best(method, DecodedSegments(path), nullptr);
  if (best == nullptr) return std::nullopt;
  return static_cast<size_t>(best - routes_.data());
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  if (!IsClean(r.path)) {
    WriteRedirect(w, r, CleanPath(r.path));
    return;
  }
  std::vector<std::string> segments = DecodedSegments(r.path);
  std::vector<std::string> allowed;
  const Route* best = Best(r.method, segments, &allowed);
  if (best) {
    Captures captures;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].wildcard) {
        captures.emplace_back(best->segments[i].text, std::move(segments[i]));
      }
    }
    best->handler(w, r, captures);
    return;
  }
  if (!allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    PlainText(w, 405, "Method Not Allowed\n");
    return;
  }
  WriteNotFound(w);
}

}  // namespace steerd::api
