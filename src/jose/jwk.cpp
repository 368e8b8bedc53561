/*
 * Converts between JSON Web Key documents and RSA public keys. Reading goes from ParseJwkSet
 * through ReadKey, which drops an unusable entry without failing the set; writing goes through
 * KeyObject for a single key and for a set alike.
 */
#include "jose/jwk.h"

#include <nlohmann/json.hpp>

#include "crypto/encoding.h"

namespace steerd::jose {
namespace {

// A missing member and one that is not a string both read as empty.
std::string TextMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The key of one JWK object, or nothing when it is not a usable RSA signing
// key.
std::optional<Jwk> ReadKey(const nlohmann::json& obj) {
  if (!obj.is_object() || TextMember(obj, "kty") != "RSA") return std::nullopt;
  std::string use = TextMember(obj, "use");
  if (!use.empty() && use != "sig") return std::nullopt;
  auto n = crypto::Base64UrlDecode(TextMember(obj, "n"));
  auto e = crypto::Base64UrlDecode(TextMember(obj, "e"));
  if (!n || !e || n->empty() || e->empty()) return std::nullopt;
  // Leading zero bytes carry no value; what is left bounds the exponent.
  std::string_view ev = *e;
  while (!ev.empty() && ev.front() == '\0') ev.remove_prefix(1);
  // The exponent must fit in 4 bytes, be odd and not be 1, which would leave a signature equal to
  // its padded message. Bytes 01 00 01 (65537) pass; 00 02 is stripped to 02 and refused as even.
  if (ev.empty() || ev.size() > 4 || (ev.back() & 1) == 0 || (ev.size() == 1 && ev[0] == 1)) {
    return std::nullopt;
  }
  auto key = RsaKey::FromPublicComponents(*n, ev);
  if (!key || key->Bits() < kMinRsaBits) return std::nullopt;
  return Jwk{TextMember(obj, "kid"), TextMember(obj, "alg"), std::move(*key)};
}

// The ordered JSON type keeps members in the order they are assigned here.
nlohmann::ordered_json KeyObject(const RsaKey& key, std::string_view kid) {
  nlohmann::ordered_json obj;
  obj["kty"] = "RSA";
  obj["use"] = "sig";
  obj["alg"] = "RS256";
  if (!kid.empty()) obj["kid"] = std::string(kid);
  obj["n"] = crypto::Base64UrlEncode(key.Modulus());
  obj["e"] = crypto::Base64UrlEncode(key.Exponent());
  return obj;
}

}  // namespace

Result<std::vector<Jwk>> ParseJwkSet(std::string_view json) {
  // With exceptions switched off, malformed text gives a discarded value, tested on the next line.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("JWK set is not a JSON object");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return Fail("JWK set has no \"keys\" array");
  std::vector<Jwk> out;
  for (const auto& k : *keys) {
    // If no entry is usable the result is an empty vector, not an error.
    if (auto key = ReadKey(k)) out.push_back(std::move(*key));
  }
  return out;
}

std::string RsaPublicJwkJson(const RsaKey& key, std::string_view kid) {
  return KeyObject(key, kid).dump();
}

std::string JwkSetJson(const std::vector<Jwk>& keys) {
  nlohmann::ordered_json doc;
  // Setting the array first makes an empty key list print as {"keys":[]} instead of null.
  doc["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : keys) doc["keys"].push_back(KeyObject(k.key, k.kid));
  return doc.dump();
}

}  // namespace steerd::jose
