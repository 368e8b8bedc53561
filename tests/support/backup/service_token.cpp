/*
 * Checks a compact JWS step by step and returns the reason for the first check that fails, or an
 * empty string when all pass. The HMAC is compared before the header or payload is decoded, so the
 * later reasons concern tokens signed with the right key.
 */
#include "support/backup/service_token.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::backuptest {

using Json = nlohmann::json;

std::string CheckServiceToken(std::string_view key_hex, std::string_view authorization,
                              const std::vector<std::string>& ids,
                              const std::vector<std::string>& claims) {
  if (!authorization.starts_with("Bearer ")) return "no bearer token";
  std::string_view tok = authorization.substr(7);
  // For "aaa.bb.cc" d1 is 3 and d2 is 6: "aaa.bb" is the signed text and "cc" the signature.
  auto d1 = tok.find('.');
  auto d2 = tok.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return "not a JWS";
  auto key = crypto::HexDecode(key_hex);
  if (!key || key->empty()) return "bad key";
  std::string want = crypto::Base64UrlEncode(crypto::HmacSha256(*key, tok.substr(0, d2)));
  if (!crypto::ConstantTimeEqual(want, tok.substr(d2 + 1))) return "bad signature";
  auto header = crypto::Base64UrlDecode(tok.substr(0, d1));
  auto payload = crypto::Base64UrlDecode(tok.substr(d1 + 1, d2 - d1 - 1));
  if (!header || !payload) return "bad encoding";
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the is_object
  // test below.
  auto h = Json::parse(*header, nullptr, false);
  auto p = Json::parse(*payload, nullptr, false);
  if (!h.is_object() || !p.is_object() || h.value("alg", "") != "HS256") return "bad header";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (p.value("sub", "") != "urn:vyr:service:steerd") return "wrong subject";
  if (std::find(ids.begin(), ids.end(), p.value("jti", "")) == ids.end()) return "wrong token id";
  // A missing exp counts as 0 and so as expired, while a missing nbf passes. An nbf up to 5
  // seconds ahead is tolerated for clock skew.
  if (p.value("exp", int64_t{0}) <= now || p.value("nbf", int64_t{0}) > now + 5) return "expired";
  // JWT allows the audience to be one string or an array of them; both forms are accepted.
  auto aud = p.value("aud", Json());
  bool vyr =
      aud == "vyr" || (aud.is_array() && std::find(aud.begin(), aud.end(), "vyr") != aud.end());
  if (!vyr) return "wrong audience";
  // Array equality: the same claims in another order, or one extra, are refused.
  if (p.value("claims", Json::array()) != Json(claims)) return "wrong claims";
  return "";
}

}  // namespace steerd::backuptest
