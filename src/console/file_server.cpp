/*
 * Answers HTTP requests from a hostfiles::Tree, a set of files with no real folders. ServeTree
 * turns the request path into a tree name and replies with a file, a folder listing, a redirect to
 * the right form of the path, or an error. File bytes go through ServeContent, which settles the
 * conditional headers first and the range next, and only then writes a status. It takes the entity
 * tag from the response's own headers, so a caller that wants conditional requests to work must
 * set ETag beforehand.
 */
#include "console/file_server.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

#include "api/binding.h"
#include "api/router.h"
#include "core/percent.h"
#include "http/headers.h"

namespace steerd::console {
namespace {

// Lies wholly inside the file and is at least one byte long; ParseRanges drops or clamps whatever
// would break that. The last-byte sum in ServeContent relies on it.
struct ByteRange {
  uint64_t start;
  uint64_t length;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty items are dropped, so "a, ,b" gives "a" and "b". The items are views into the header text
// and must not outlive it.
std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    auto item = Trim(s.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Drops the weak mark, so W/"v1" and "v1" compare as equal under the weak rule.
std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// If-None-Match compares weakly, If-Match and If-Range strongly.
bool ListMatches(std::string_view header, std::string_view etag, bool strong) {
  if (etag.empty()) return false;
  for (auto item : SplitList(header)) {
    if (item == "*") return true;
    if (strong) {
      // A weak tag on either side rules out a strong match, even when both texts are identical.
      if (!item.starts_with("W/") && !etag.starts_with("W/") && item == etag) return true;
    } else if (Opaque(item) == Opaque(etag)) {
      return true;
    }
  }
  return false;
}

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" fails because parsing stops early, and a value too large
  // for 64 bits fails through ec instead of wrapping round.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The satisfiable ranges of a "bytes=" header; absent when the header is
// malformed, which is then ignored as if it were not sent.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::vector<ByteRange> out;
  auto specs = SplitList(header.substr(6));
  if (specs.empty()) return std::nullopt;
  // For a file of 1000 bytes, "0-499" gives start 0 and length 500, "-200" gives 800 and 200, and
  // "900-2000" is cut to 900 and 100. Ranges beyond the end are skipped, so a well-formed header
  // can yield an empty list, which is not the same as an absent result.
  for (auto spec : specs) {
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = Trim(spec.substr(0, dash));
    auto last = Trim(spec.substr(dash + 1));
    if (first.empty()) {  // a suffix: the last n bytes
      auto n = Number(last);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto start = Number(first);
    if (!start) return std::nullopt;
    uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      auto e = Number(last);
      // Compared before clamping, so a backwards range such as "5-2" makes the whole header
      // malformed, while one that merely runs past the end is shortened.
      if (!e || *e < *start) return std::nullopt;
      end = std::min(*e, end);
    }
    // Must come before the subtraction below: a start of 1200 against an end of 999 would wrap
    // round to a huge length. It also drops every such range of an empty file.
    if (*start >= size) continue;
    out.push_back({*start, end - *start + 1});
  }
  return out;
}

void Redirect(http::ResponseWriter& w, const http::Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

void ServeListing(http::ResponseWriter& w, const http::Request& r, const hostfiles::Tree& tree,
                  std::string_view folder) {
  std::string prefix = folder.empty() ? "" : std::string(folder) + "/";
  // The set merges and sorts: "js/a.js" and "js/b.js" both shorten to "js/" and are listed once.
  // The slash is kept to tell folders from files.
  std::set<std::string> entries;
  for (const auto& f : tree.Under(prefix)) {
    auto rest = f.path.substr(prefix.size());
    size_t slash = rest.find('/');
    entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    bool dir = e.ends_with('/');
    // The slash is left out of the encoding and put back after it, so a folder link ends in a
    // plain "/".
    std::string href = PercentEncode(dir ? std::string_view(e).substr(0, e.size() - 1) : e);
    if (dir) href += '/';
    body += "<a href=\"" + api::HtmlEscape(href) + "\">" + api::HtmlEscape(e) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(body);
}

}  // namespace

// Decodes each segment before looking for dots, so "%2e%2e" climbs like "..". "/a/./b/../c%20d"
// becomes "a/c d", and climbing above the root has no effect. The root gives an empty name; a
// broken escape gives nothing, which ServeTree answers with 400.
std::optional<std::string> TreeName(std::string_view raw_path) {
  std::vector<std::string> kept;
  while (!raw_path.empty()) {
    size_t slash = raw_path.find('/');
    auto seg = raw_path.substr(0, slash);
    raw_path = slash == std::string_view::npos ? std::string_view() : raw_path.substr(slash + 1);
    auto decoded = PercentDecode(seg);
    if (!decoded) return std::nullopt;
    if (decoded->empty() || *decoded == ".") continue;
    if (*decoded == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(*decoded));
  }
  std::string out;
  for (const auto& seg : kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// A folder exists only through the files below it. The added slash keeps "js" from matching a file
// such as "js.map".
bool IsFolder(const hostfiles::Tree& tree, std::string_view name) {
  if (name.empty()) return !tree.files.empty();
  return !tree.Under(std::string(name) + "/").empty();
}

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last path part is searched for a dot, so "v1.2/readme" has no extension and gets the
  // fallback type, while "app.min.js" is judged by ".js".
  size_t slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = base.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (http::EqualFold(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::string_view bytes) {
  auto& h = w.Header();
  // Copied, since the headers are changed further down while the tag is still needed.
  const std::string etag(h.Get("ETag"));
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (auto m = r.headers.Get("If-Match");
      r.headers.Has("If-Match") && !ListMatches(m, etag, true)) {
    w.WriteHeader(412);
    return;
  }
  if (r.headers.Has("If-None-Match") && ListMatches(r.headers.Get("If-None-Match"), etag, false)) {
    if (!get_or_head) {
      w.WriteHeader(412);
      return;
    }
    h.Remove("Content-Type");
    h.Remove("Content-Length");
    w.WriteHeader(304);
    return;
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeOf(name));
  h.Set("Accept-Ranges", "bytes");

  const uint64_t size = bytes.size();
  std::string_view body = bytes;
  int status = 200;
  bool use_range = get_or_head && r.headers.Has("Range");
  // A range is only honoured for the representation the client already
  // holds part of; the files have no dates, so only a tag can say so.
  if (use_range && r.headers.Has("If-Range")) {
    // ListMatches accepts "*" for the other two headers, but If-Range has to name a tag, so it is
    // ruled out here. When the check fails the whole file is sent with 200.
    use_range =
        ListMatches(r.headers.Get("If-Range"), etag, true) && r.headers.Get("If-Range") != "*";
  }
  if (use_range) {
    auto ranges = ParseRanges(r.headers.Get("Range"), size);
    // An empty list means that nothing asked for exists, hence 416 along with the real size. A
    // malformed header falls through to the full answer instead.
    if (ranges && ranges->empty()) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      api::PlainText(w, 416, "invalid range: failed to overlap\n");
      return;
    }
    // Several ranges are answered with the whole file, which the client
    // accepts in their place.
    if (ranges && ranges->size() == 1) {
      const auto& rg = ranges->front();
      body = bytes.substr(rg.start, rg.length);
      status = 206;
      // Content-Range names the last byte, not the one after it: start 0 and length 500 of 1000
      // bytes reads "bytes 0-499/1000".
      h.Set("Content-Range", "bytes " + std::to_string(rg.start) + "-" +
                                 std::to_string(rg.start + rg.length - 1) + "/" +
                                 std::to_string(size));
    }
  }
  // Set from the chosen part and sent for HEAD too, where the body itself is left out.
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(body);
}

void ServeTree(http::ResponseWriter& w, const http::Request& r, const hostfiles::Tree& tree) {
  auto name = TreeName(r.path);
  if (!name) {
    api::PlainText(w, 400, "invalid URL path\n");
    return;
  }
  // A lone "/" is the root and not a name with a slash too many, hence the size test.
  const bool trailing = r.path.size() > 1 && r.path.ends_with('/');
  // TreeName drops trailing slashes, so a file is found with or without them; the redirect then
  // leaves it a single address.
  if (auto file = tree.Read(*name); file && !name->empty()) {
    if (trailing) {
      Redirect(w, r, std::string(r.path.substr(0, r.path.find_last_not_of('/') + 1)));
      return;
    }
    ServeContent(w, r, *name, *file);
    return;
  }
  // The path must end in a slash before a listing is sent, because its links are relative: from
  // "/js" a link to "a.js" would resolve to "/a.js".
  if (IsFolder(tree, *name)) {
    if (!r.path.ends_with('/')) {
      Redirect(w, r, r.path + "/");
      return;
    }
    ServeListing(w, r, tree, *name);
    return;
  }
  api::PlainText(w, 404, "404 page not found\n");
}

}  // namespace steerd::console
