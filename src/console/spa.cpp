/*
 * Serves a single-page web console from a file tree. SpaHandler hashes the files once into a tag
 * map, then for each request sets the security headers, resolves the path to a tree name and picks
 * a route: the page through ServeIndex, or a real file or folder through ServeTree. Caching
 * headers go on the writer before either route hands over, because conditional requests are
 * measured against the ETag already set there.
 */
#include "console/spa.h"

#include <memory>

#include "console/file_server.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::console {
namespace {

constexpr std::string_view kPage = "index.html";

// Console answers may run only the console's own scripts and styles, talk
// only to their own origin, and never be framed.
void SetSecurityHeaders(http::Headers& h) {
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
        "img-src 'self' data:; font-src 'self'; object-src 'none'; base-uri 'self'; "
        "form-action 'self'; frame-ancestors 'none'");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::string TagOf(std::string_view bytes) {
  std::string digest = crypto::Sha256(bytes);
  return "\"" + crypto::HexEncode(std::string_view(digest).substr(0, 16)) + "\"";
}

ContentTags ContentTagsOf(const hostfiles::Tree& files) {
  ContentTags tags;
  for (const auto& f : files.files) tags.emplace(std::string(f.path), TagOf(f.bytes));
  return tags;
}

void ServeIndex(http::ResponseWriter& w, const http::Request& r, const hostfiles::Tree& files) {
  auto page = files.Read(kPage);
  auto& h = w.Header();
  if (!page) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("Cache-Control", "no-cache");
    w.WriteHeader(500);
    (void)w.Write("ui build missing\n");
    return;
  }
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", TagOf(*page));
  ServeContent(w, r, kPage, *page);
}

http::Handler SpaHandler(const hostfiles::Tree& files) {
  // Copies of the handler share this one map, while the tree itself is captured by reference.
  auto tags = std::make_shared<const ContentTags>(ContentTagsOf(files));
  return [&files, tags](http::ResponseWriter& w, http::Request& r) {
    SetSecurityHeaders(w.Header());
    auto name = TreeName(r.path);
    // A path that does not decode is treated like the root and gets the page.
    if (!name || name->empty()) name = std::string(kPage);
    // With no file or folder "jobs/7" in the tree, a request for /jobs/7 is unknown here and gets
    // the page.
    const bool known = files.Read(*name).has_value() || IsFolder(files, *name);
    if (!known || *name == kPage) {
      ServeIndex(w, r, files);
      return;
    }
    // Only files have tags, so a folder goes on without an ETag.
    if (auto it = tags->find(*name); it != tags->end()) w.Header().Set("ETag", it->second);
    // Browsers may keep files under assets/ for a year without asking again, so changed content
    // there reaches them only under a new name.
    w.Header().Set("Cache-Control", name->starts_with("assets/")
                                        ? "public, max-age=31536000, immutable"
                                        : "no-cache");
    ServeTree(w, r, files);
  };
}

}  // namespace steerd::console
