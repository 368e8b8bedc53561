/*
 * Builds the signed assertion that tells a tenant who logged in. The factory refuses unusable
 * input up front, so signing can rely on a private key, an issuer and a positive lifetime. Signing
 * reads the clock, gathers the claims and returns the compact token.
 */
#include "broker/signer.h"

#include <nlohmann/json.hpp>

#include "jose/jws.h"

namespace steerd::broker {

Result<Signer> Signer::New(std::optional<jose::RsaKey> key, std::string key_id, std::string issuer,
                           std::chrono::seconds lifetime) {
  if (!key || !key->HasPrivate()) return Fail("broker: signer requires an RSA key");
  if (issuer.empty()) return Fail("broker: signer requires an issuer");
  if (lifetime <= std::chrono::seconds::zero()) lifetime = kDefaultAssertionLifetime;
  return Signer(std::move(*key), std::move(key_id), std::move(issuer), lifetime);
}

Result<std::string> Signer::Sign(const std::string& tenant, const Identity& identity) const {
  // One clock reading serves all three times, so exp minus iat is exactly the lifetime: at 1000
  // with 120 seconds, exp is 1120.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  nlohmann::json claims;
  claims["iss"] = issuer_;
  // Empty optional fields are left out, whereas provider and email_verified are written even when
  // empty or false.
  if (!identity.Subject.empty()) claims["sub"] = identity.Subject;
  claims["aud"] = tenant;
  claims["exp"] = now + lifetime_.count();
  claims["iat"] = now;
  claims["nbf"] = now;
  claims["provider"] = identity.Provider;
  if (!identity.Email.empty()) claims["email"] = identity.Email;
  claims["email_verified"] = identity.EmailVerified;
  if (!identity.Name.empty()) claims["name"] = identity.Name;
  if (!identity.EntraTenantID.empty()) claims["tid"] = identity.EntraTenantID;
  if (!identity.HostedDomain.empty()) claims["hd"] = identity.HostedDomain;
  auto jws = jose::SignRs256(key_, key_id_, "JWT", claims.dump());
  if (!jws) return Wrap(jws.error(), "broker: signing assertion");
  return jws;
}

}  // namespace steerd::broker
