#pragma once

// The edge admin client for Debian's packaged caddy, which lacks the
// rate-limit handler and the DNS provider the planned document names: every
// document is loaded without those two. Outside the product: the walks and
// the development daemon use it, production needs a caddy carrying both.

#include <string>

#include "edge/admin.h"
#include "support/edge/caddy_server.h"

namespace steerd::edge::testing {

class PackagedEdgeAdmin final : public CaddyAdmin {
 public:
  using CaddyAdmin::CaddyAdmin;
  Status Load(const Context& ctx, const std::string& document) override {
    return CaddyAdmin::Load(ctx, WithoutMissingModules(document));
  }
};

}  // namespace steerd::edge::testing
