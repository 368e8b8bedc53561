#pragma once

#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "db/route_queries.h"

namespace steerd::broker {

// The tenant callback path, the only one the broker sends browsers back to.
inline constexpr std::string_view kTenantCallbackPath = "/v1/auth/callback";

// Decides where the broker may send a browser. A refusal is a plain false;
// an error means the question could not be answered.
class RedirectAllower {
 public:
  virtual ~RedirectAllower() = default;
  // Whether the URI is the tenant's own https callback on one of its routes.
  virtual Result<bool> Allow(const Context& ctx, const std::string& tenant,
                             const std::string& redirect_uri) = 0;
  // Whether the host is the host of some tenant route.
  virtual Result<bool> AllowHost(const Context& ctx, const std::string& host) = 0;
};

// The allow-list on the tenant route table.
class DBRedirectAllower final : public RedirectAllower {
 public:
  explicit DBRedirectAllower(db::RouteQueries q) : q_(std::move(q)) {}
  Result<bool> Allow(const Context& ctx, const std::string& tenant,
                     const std::string& redirect_uri) override;
  Result<bool> AllowHost(const Context& ctx, const std::string& host) override;

 private:
  Result<std::optional<db::TenantRoute>> Route(const Context& ctx, const std::string& host);
  db::RouteQueries q_;
};

}  // namespace steerd::broker
