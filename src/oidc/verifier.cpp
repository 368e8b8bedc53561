/*
 * Checks an ID token in a fixed order: algorithm, signature, then claims, so no claim is read
 * before one of the provider's keys has verified the signature. The helpers at the top read single
 * claims, treating absent and null alike and failing on a wrong type. The nonce is a separate
 * step: Verify only copies it into the token, and the caller must pass it to CheckNonce.
 */
#include "oidc/verifier.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/quote.h"
#include "crypto/hmac.h"
#include "jose/jws.h"

namespace steerd::oidc {
namespace {

using nlohmann::json;

// An absent claim comes back as empty text rather than an error, so a missing "iss" shows up as a
// mismatch in the issuer check.
Result<std::string> TextClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("id token claim {} is not a text", name));
  return it->get<std::string>();
}

// A NumericDate; 0 with present=false when absent.
Result<int64_t> TimeClaim(const json& claims, const char* name, bool* present) {
  *present = false;
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return 0;
  if (!it->is_number()) return Fail(fmt::format("id token claim {} is not a number", name));
  double v = it->get<double>();
  // The bounds keep the cast below well defined and leave ample room for adding the leeway; NaN
  // and infinity are refused first.
  if (!std::isfinite(v) || v < 0 || v > 1e15) {
    return Fail(fmt::format("id token claim {} is out of range", name));
  }
  *present = true;
  // Fractions are cut off: 1000.9 becomes 1000.
  return static_cast<int64_t>(v);
}

// A single text becomes a list of one, so Verify has just one shape to search.
Result<std::vector<std::string>> Audience(const json& claims) {
  std::vector<std::string> out;
  auto it = claims.find("aud");
  if (it == claims.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return out;
  }
  if (it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_string()) return Fail("id token claim aud holds a value that is not a text");
      out.push_back(a.get<std::string>());
    }
    return out;
  }
  return Fail("id token claim aud is neither a text nor a list");
}

}  // namespace

IdTokenVerifier::IdTokenVerifier(VerifierConfig config, std::shared_ptr<RemoteKeySet> keys)
    : config_(std::move(config)), keys_(std::move(keys)) {}

Result<IdToken> IdTokenVerifier::Verify(const Context& ctx, std::string_view raw_token) const {
  auto jws = jose::ParseCompact(raw_token);
  if (!jws) return std::unexpected(jws.error());

  const std::string& alg = jws->header.alg;
  const auto& listed = config_.algorithms;
  // An empty list means RS256 alone is allowed.
  bool allowed = listed.empty() ? alg == "RS256"
                                : std::find(listed.begin(), listed.end(), alg) != listed.end();
  if (!allowed)
    return Fail(fmt::format("id token signed with unexpected algorithm {}", Quote(alg)));
  // The provider's list can narrow the choice but not widen it: an algorithm it names is still
  // refused unless it is RS256, the one verified below.
  if (alg != "RS256")
    return Fail(fmt::format("id token algorithm {} is not supported", Quote(alg)));

  // The signature comes first: nothing in an unverified payload is trusted.
  auto keys = keys_->KeysFor(ctx, jws->header.kid);
  if (!keys) return std::unexpected(keys.error());
  bool verified = false;
  // A token without a key id gets every key of the set, so each is tried until one fits.
  for (const auto& k : *keys) {
    // A key that names no algorithm is tried; one that names another is passed over.
    if (!k.alg.empty() && k.alg != alg) continue;
    if (jose::VerifyRs256(k.key, jws->signing_input, jws->signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Fail("id token signature does not verify");

  auto claims = json::parse(jws->payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Fail("id token claims are not a JSON object");
  }
  IdToken token;
  token.raw = std::string(raw_token);
  // The payload was parsed above, so its text can be moved into the token, where callers such as
  // DecodeOperatorClaims read further claims from it.
  token.claims_json = std::move(jws->payload);

  auto iss = TextClaim(claims, "iss");
  auto sub = TextClaim(claims, "sub");
  auto nonce = TextClaim(claims, "nonce");
  auto aud = Audience(claims);
  // The flags tell an absent time from a real 0, which the value alone cannot.
  bool has_exp = false, has_nbf = false, has_iat = false;
  auto exp = TimeClaim(claims, "exp", &has_exp);
  auto nbf = TimeClaim(claims, "nbf", &has_nbf);
  auto iat = TimeClaim(claims, "iat", &has_iat);
  // Nothing is dereferenced until each result has been checked; with several bad claims, the first
  // in this order is reported.
  if (!iss) return std::unexpected(iss.error());
  if (!sub) return std::unexpected(sub.error());
  if (!nonce) return std::unexpected(nonce.error());
  if (!aud) return std::unexpected(aud.error());
  if (!exp) return std::unexpected(exp.error());
  if (!nbf) return std::unexpected(nbf.error());
  if (!iat) return std::unexpected(iat.error());
  token.issuer = *iss;
  token.subject = *sub;
  token.nonce = *nonce;
  token.audience = *aud;
  token.expiry = *exp;
  token.issued_at = *iat;

  // With the check skipped, any issuer passes and the caller must judge token.issuer.
  if (!config_.skip_issuer_check && token.issuer != config_.issuer) {
    return Fail(
        fmt::format("id token issued by {}, want {}", Quote(token.issuer), Quote(config_.issuer)));
  }
  // It is enough that the client is one of several audiences; an absent "aud" gives an empty list
  // and fails here.
  if (std::find(token.audience.begin(), token.audience.end(), config_.client_id) ==
      token.audience.end()) {
    return Fail(fmt::format("id token audience does not name client {}", Quote(config_.client_id)));
  }
  auto now_point = config_.now ? config_.now() : std::chrono::system_clock::now();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(now_point.time_since_epoch()).count();
  const int64_t leeway = config_.leeway.count();
  if (!has_exp) return Fail("id token has no expiry");
  // The leeway extends the life of a token: with expiry 1000 and leeway 30 it is accepted up to
  // 1029 and refused from 1030.
  if (now - leeway >= token.expiry) {
    return Fail(fmt::format("id token expired at {} (now {})", token.expiry, now));
  }
  // The leeway works the other way here: with nbf 1000 and leeway 30 the token is refused at 969
  // and accepted from 970.
  if (has_nbf && now + leeway < *nbf) {
    return Fail(fmt::format("id token not valid before {} (now {})", *nbf, now));
  }
  return token;
}

Status CheckNonce(const IdToken& token, std::string_view expected) {
  // An empty expected nonce must fail, because a token without the claim carries an empty nonce
  // and the two would match.
  if (expected.empty() || !crypto::ConstantTimeEqual(token.nonce, expected)) {
    return Fail("id token nonce mismatch");
  }
  return {};
}

}  // namespace steerd::oidc
