/*
 * Turns the claims JSON kept in an ID token into the typed fields of operator sign-in, failing on
 * the first claim of the wrong type.
 */
#include "oidc/claims.h"

#include <nlohmann/json.hpp>

namespace steerd::oidc {

Result<OperatorClaims> DecodeOperatorClaims(const IdToken& token) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into an error.
  auto claims = nlohmann::json::parse(token.claims_json, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return Fail("claims are not a JSON object");
  OperatorClaims out;
  // The subject is taken from the token, where the verifier has already decoded it.
  out.subject = token.subject;
  for (auto [name, dst] :
       {std::pair{"preferred_username", &out.preferred_username}, std::pair{"email", &out.email}}) {
    auto it = claims.find(name);
    // Skipping leaves the field at its default, so the caller cannot tell absent from empty.
    if (it == claims.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("claim ") + name + " is not a text");
    *dst = it->get<std::string>();
  }
  if (auto it = claims.find("email_verified"); it != claims.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("claim email_verified is not a boolean");
    out.email_verified = it->get<bool>();
  }
  return out;
}

}  // namespace steerd::oidc
