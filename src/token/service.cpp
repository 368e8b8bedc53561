/*
 * Builds a compact HS256 JWT: the hexadecimal key is decoded and measured, the payload is
 * assembled and dumped as JSON, and the MAC is taken over the encoded header and payload joined by
 * a dot. Each failing step returns its own wrapped error before anything is signed.
 */
#include "token/service.h"

#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::token {
namespace {

using Json = nlohmann::ordered_json;

// RFC 7518 section 3.2: an HS256 key must be at least as long as the hash.
constexpr size_t kMinKeyBytes = crypto::kSha256Size;

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past, so a fraction of a second never pushes "exp" later than asked:
  // 10.9 s becomes 10.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Duration Request::Ttl() const { return ttl > Duration(0) ? ttl : std::chrono::hours(1); }

Result<std::string> Mint(const Request& req) {
  auto key = crypto::HexDecode(req.key);
  if (!key) return Wrap(key.error(), "decode access signing key");
  if (key->size() < kMinKeyBytes) {
    return Wrap(Error("HS256 key must be at least " + std::to_string(kMinKeyBytes) +
                      " bytes, got " + std::to_string(key->size())),
                "build token signer");
  }

  // ordered_json keeps insertion order, so the assignments below fix the order of the members in
  // the signed text.
  Json payload;
  payload["iss"] = "urn:vyr:auth";
  if (!req.subject.empty()) payload["sub"] = req.subject;
  payload["aud"] = "vyr";
  payload["exp"] = UnixSeconds(req.now + req.Ttl());
  payload["iat"] = UnixSeconds(req.now);
  payload["nbf"] = UnixSeconds(req.now);
  if (!req.id.empty()) payload["jti"] = req.id;
  if (!req.claims.empty()) payload["claims"] = req.claims;

  std::string payload_text;
  try {
    payload_text = payload.dump();
  } catch (const Json::exception& e) {
    // Signing a repaired text would vouch for claims nobody asked for.
    return Wrap(Error(e.what()), "mint token");
  }

  std::string signing_input = crypto::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  signing_input += '.';
  signing_input += crypto::Base64UrlEncode(payload_text);
  const std::string mac = crypto::HmacSha256(*key, signing_input);
  return signing_input + "." + crypto::Base64UrlEncode(mac);
}

}  // namespace steerd::token
