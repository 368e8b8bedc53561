/*
 * Splits compact JWS tokens into decoded parts, and checks and makes RS256 signatures with
 * OpenSSL. Reading a token takes two steps: ParseCompact first, then VerifyRs256 with the
 * signing_input and signature it returned; until the second step succeeds, the header and payload
 * are only claims. SignRs256 goes the other way and builds the same three-part text from a payload
 * and a private key.
 */
#include "jose/jws.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "crypto/encoding.h"

namespace steerd::jose {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<std::string> DecodePart(std::string_view part, std::string_view name) {
  auto decoded = crypto::Base64UrlDecode(part);
  if (!decoded) return Fail(std::string("malformed JWS: bad base64url in ") + std::string(name));
  return decoded;
}

}  // namespace

Result<CompactJws> ParseCompact(std::string_view token) {
  auto first = token.find('.');
  // With no dot at all, second stays npos and no second search is made, since npos + 1 wraps round
  // to 0. For "aa.bb.cc" first is 2 and second is 5, so the payload is the 5 - 2 - 1 = 2
  // characters from index 3.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail("malformed JWS: want three parts separated by \".\"");
  }
  auto header_bytes = DecodePart(token.substr(0, first), "header");
  if (!header_bytes) return std::unexpected(header_bytes.error());
  auto payload = DecodePart(token.substr(first + 1, second - first - 1), "payload");
  if (!payload) return std::unexpected(payload.error());
  auto signature = DecodePart(token.substr(second + 1), "signature");
  if (!signature) return std::unexpected(signature.error());

  // The false turns exceptions off: bad JSON gives a discarded value, which the next test catches.
  auto header = nlohmann::json::parse(*header_bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    return Fail("malformed JWS: header is not a JSON object");
  }
  if (header.contains("crit"))
    return Fail("malformed JWS: critical header extensions are not supported");
  // An absent or null field reads as an empty text, so the later test on alg covers missing, null
  // and "" alike.
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = header.find(key);
    if (it == header.end() || it->is_null()) return std::string();
    if (!it->is_string())
      return Fail(std::string("malformed JWS: header \"") + key + "\" is not a text");
    return it->get<std::string>();
  };
  CompactJws out;
  auto alg = text("alg");
  auto kid = text("kid");
  auto typ = text("typ");
  for (auto* r : {&alg, &kid, &typ}) {
    if (!*r) return std::unexpected(r->error());
  }
  if (alg->empty()) return Fail("malformed JWS: header has no \"alg\"");
  out.header = {std::move(*alg), std::move(*kid), std::move(*typ)};
  out.payload = std::move(*payload);
  // Copied from the token, not encoded again: the signature covers the received characters, and
  // JSON written anew could differ in spacing or order.
  out.signing_input = std::string(token.substr(0, second));
  out.signature = std::move(*signature);
  return out;
}

Status VerifyRs256(const RsaKey& key, std::string_view signing_input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  auto* pkey = static_cast<EVP_PKEY*>(key.native());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) <= 0) {
    return Fail("verify RS256: cannot set up the verifier");
  }
  int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  // Only 1 means a match; 0 is a mismatch and a negative value an error, and both are refused.
  if (ok != 1) return Fail("RS256 signature does not verify");
  return {};
}

Result<std::string> SignRs256(const RsaKey& key, std::string_view kid, std::string_view typ,
                              std::string_view payload) {
  if (!key.HasPrivate()) return Fail("sign RS256: the key has no private half");
  nlohmann::ordered_json header;
  header["alg"] = "RS256";
  if (!kid.empty()) header["kid"] = std::string(kid);
  if (!typ.empty()) header["typ"] = std::string(typ);
  std::string input =
      crypto::Base64UrlEncode(header.dump()) + "." + crypto::Base64UrlEncode(payload);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  auto* pkey = static_cast<EVP_PKEY*>(key.native());
  size_t size = 0;
  // With a null buffer the first EVP_DigestSign only reports the room a signature needs, 256 bytes
  // for a 2048-bit key; the second one signs and sets size to the length written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
    return Fail("sign RS256: cannot set up the signer");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
    return Fail("sign RS256: signing failed");
  }
  signature.resize(size);
  return input + "." + crypto::Base64UrlEncode(signature);
}

}  // namespace steerd::jose
