#include "edge/blocks.h"
#include "hostfiles/bundle.h"

namespace steerd::edge {

Json OfflineRoute(std::string_view page) {
  // Only a missing or failing upstream gets the page; other errors keep the
  // edge's own answer. The status stays the one the edge determined.
  return Json::Obj({
      {"match", Json::Arr({Json::Obj(
                    {{"expression",
                      "{http.error.status_code} >= 502 && {http.error.status_code} <= 504"}})})},
      {"handle",
       Json::Arr({Json::Obj({
           {"handler", "static_response"},
           {"status_code", "{http.error.status_code}"},
           {"headers", Json::Obj({{"Content-Type", Json::Arr({"text/html; charset=utf-8"})}})},
           {"body", page},
       })})},
  });
}

Result<std::string> OfflinePage(const hostfiles::Tree& bundle) {
  auto page = bundle.Read("offline.html");
  if (!page) return Wrap(page.error(), "read embedded offline.html");
  if (page->find_first_of("{}") != std::string_view::npos) {
    return Fail("offline.html contains braces, which Caddy would read as placeholders");
  }
  return std::string(*page);
}

Result<std::string> OfflinePage() { return OfflinePage(hostfiles::Bundle()); }

}  // namespace steerd::edge
