/*
 * Keeps the answer to GetTenantInstall out of caches by wrapping its handler and setting the
 * header before that handler writes; other operations keep their handler unwrapped.
 */
#include "handlers/server.h"

namespace steerd::handlers {

api::StrictMiddlewareFunc NoStoreInstallFile() {
  return [](api::StrictHandlerFunc next, std::string_view operation) -> api::StrictHandlerFunc {
    if (operation != "GetTenantInstall") return next;
    return [next](const api::RequestContext& ctx, http::ResponseWriter& w, http::Request& r,
                  std::any request) {
      w.Header().Set("Cache-Control", "no-store");
      return next(ctx, w, r, std::move(request));
    };
  };
}

}  // namespace steerd::handlers
