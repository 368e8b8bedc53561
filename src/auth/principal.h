#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/operations.h"
#include "api/problem.h"
#include "core/role.h"

namespace steerd::auth {

// The authenticated caller of an operation. It lives only in the request
// context, under this type, which nothing outside the API layer sets.
struct Principal {
  std::string actor;
  Role role;
};

api::RequestContext WithPrincipal(const api::RequestContext& ctx, std::string actor, Role role);

// The caller, or null when the operation runs without one (public operations,
// work done at start-up).
std::shared_ptr<const Principal> PrincipalOf(const api::RequestContext& ctx);

// The role check: the 403 problem when the context's principal does not hold
// at least the needed role (no principal holds no role), else nothing.
std::optional<api::ProblemResponse> RequireRole(const api::RequestContext& ctx,
                                                std::string_view needed);

}  // namespace steerd::auth
