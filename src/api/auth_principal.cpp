/*
 * Carries the caller's actor and role inside the request context and checks that role against the
 * one an operation needs.
 */
#include "api/auth_principal.h"

namespace steerd::api {

RequestContext WithPrincipal(const RequestContext& ctx, std::string actor, Role role) {
  return ctx.With<Principal>(
      std::make_shared<const Principal>(Principal{std::move(actor), std::move(role)}));
}

std::shared_ptr<const Principal> PrincipalOf(const RequestContext& ctx) {
  return ctx.Value<Principal>();
}

std::optional<ProblemResponse> RequireRole(const RequestContext& ctx, std::string_view needed) {
  auto principal = PrincipalOf(ctx);
  // A request without a principal gets the same 403 as one whose role falls short; nullopt means
  // the caller may go on.
  if (principal != nullptr && principal->role.Allows(Role(needed))) return std::nullopt;
  return ProblemAnswer(403, "forbidden", "Forbidden", "requires role " + std::string(needed));
}

}  // namespace steerd::api
