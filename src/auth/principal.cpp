/*
 * Stores the caller in the request context under the Principal type and reads it back for role
 * checks. The principal is shared as const, so later readers cannot alter it.
 */
#include "auth/principal.h"

namespace steerd::auth {

api::RequestContext WithPrincipal(const api::RequestContext& ctx, std::string actor, Role role) {
  return ctx.With<Principal>(
      std::make_shared<const Principal>(Principal{std::move(actor), std::move(role)}));
}

std::shared_ptr<const Principal> PrincipalOf(const api::RequestContext& ctx) {
  return ctx.Value<Principal>();
}

std::optional<api::ProblemResponse> RequireRole(const api::RequestContext& ctx,
                                                std::string_view needed) {
  auto principal = PrincipalOf(ctx);
  // A context without a principal is refused like a role that is too low.
  if (principal != nullptr && principal->role.Allows(Role(needed))) return std::nullopt;
  return api::ProblemAnswer(403, "forbidden", "Forbidden", "requires role " + std::string(needed));
}

}  // namespace steerd::auth
