/*
 * Builds and checks the signed text that carries operator sessions and command-line login records.
 * Signing writes the record as JSON, encodes it and appends a MAC over the purpose label and the
 * encoded text. Verifying goes the other way: VerifyPayload checks the MAC first, and only then is
 * the JSON decoded, parsed and its members checked by VerifySession or VerifyCliFlow. Both
 * directions share HmacSum, so a change to a label or to the encoding invalidates values already
 * handed out.
 */
#include "auth/signed.h"

#include <nlohmann/json.hpp>

#include "api/json_writer.h"
#include "core/role.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace steerd::auth {
namespace {

// Each purpose signs under its own label, so the same secret never yields a
// MAC that fits a value of another purpose.
std::string_view PurposeLabel(SignedPurpose purpose) {
  switch (purpose) {
    case SignedPurpose::kSession:
      return "steerd/session\n";
    case SignedPurpose::kCliFlow:
      return "steerd/cli-flow\n";
  }
  return "";
}

// The MAC covers the encoded text rather than the JSON, so the verifier can check the bytes it
// received without decoding them first.
std::string Sign(std::string_view json, std::string_view key, SignedPurpose purpose) {
  std::string p = crypto::Base64UrlEncode(json);
  std::string s = crypto::Base64UrlEncode(HmacSum(key, purpose, p));
  return p + "." + s;
}

// Reads a JSON object's member into out when present; a member of the wrong
// type fails the whole payload.
template <typename T>
bool ReadMember(const nlohmann::json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  // An absent member leaves the default in place, and the callers' later checks deal with it: a
  // session without "u" has an empty username and is refused.
  if (it == obj.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    *out = it->template get<std::string>();
  } else {
    // Rejects fractions such as 1.5 as well as numbers written as strings.
    if (!it->is_number_integer()) return false;
    *out = it->template get<T>();
  }
  return true;
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  // The last argument turns parse exceptions off; bad text comes back as a discarded value, tested
  // next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("malformed payload");
  return j;
}

}  // namespace

// The label goes in front of the text and ends in a newline, a character base64url does not use,
// so label and encoded payload cannot run together.
std::string HmacSum(std::string_view key, SignedPurpose purpose, std::string_view text) {
  std::string message(PurposeLabel(purpose));
  message.append(text);
  return crypto::HmacSha256(key, message);
}

std::string SessionJson(const SessionClaims& s) {
  api::JsonWriter w;
  w.BeginObject();
  w.Field("u", s.username);
  w.Field("e", s.email);
  w.Field("r", s.role);
  w.Field("x", s.expiry);
  // ReadMember accepts a missing "k", so a session without a kind reads back with an empty one.
  if (!s.kind.empty()) w.Field("k", s.kind);
  w.EndObject();
  return std::move(w).Finish().value();
}

std::string CliFlowJson(const CliFlow& f) {
  api::JsonWriter w;
  w.BeginObject();
  w.Field("p", static_cast<int64_t>(f.port));
  w.Field("x", f.expiry);
  w.Field("s", f.state);
  w.EndObject();
  return std::move(w).Finish().value();
}

std::string SignSession(const SessionClaims& s, std::string_view key) {
  return Sign(SessionJson(s), key, SignedPurpose::kSession);
}

std::string SignCliFlow(const CliFlow& f, std::string_view key) {
  return Sign(CliFlowJson(f), key, SignedPurpose::kCliFlow);
}

Result<std::string> VerifyPayload(std::string_view signed_value, std::string_view key,
                                  SignedPurpose purpose) {
  // The base64url alphabet has no dot, so the first one ends the payload.
  size_t dot = signed_value.find('.');
  if (dot == std::string_view::npos) return Fail("malformed signed value");
  std::string_view p = signed_value.substr(0, dot);
  auto sig = crypto::Base64UrlDecode(signed_value.substr(dot + 1));
  if (!sig) return Fail("malformed signature");
  // HMAC can be computed with an empty key, so the missing secret has to be refused explicitly.
  if (key.empty()) return Fail("bad signature");
  // The comparison takes the same time wherever the first difference lies, so timing does not show
  // how much of a MAC was right.
  if (!crypto::ConstantTimeEqual(HmacSum(key, purpose, p), *sig)) return Fail("bad signature");
  auto json = crypto::Base64UrlDecode(p);
  if (!json) return Fail("malformed payload");
  return std::move(*json);
}

Result<SessionClaims> VerifySession(std::string_view signed_value, std::string_view key,
                                    int64_t now_unix) {
  auto json = VerifyPayload(signed_value, key, SignedPurpose::kSession);
  if (!json) return Fail(json.error());
  auto obj = ParseObject(*json);
  if (!obj) return Fail(obj.error());
  SessionClaims s;
  if (!ReadMember(*obj, "u", &s.username) || !ReadMember(*obj, "e", &s.email) ||
      !ReadMember(*obj, "r", &s.role) || !ReadMember(*obj, "x", &s.expiry) ||
      !ReadMember(*obj, "k", &s.kind)) {
    return Fail("malformed payload");
  }
  // A session names who acts and with what role; a value lacking either is
  // no session, whoever signed it.
  if (s.username.empty()) return Fail("session names no user");
  // A rank below 1 is how an unknown or missing role shows up.
  if (Role(s.role).Rank() < 1) return Fail("session names no known role");
  // The expiry second itself is already too late: with expiry 1000 a session holds at 999 and
  // fails at 1000.
  if (s.expiry <= now_unix) return Fail("expired session");
  return s;
}

Result<CliFlow> VerifyCliFlow(std::string_view signed_value, std::string_view key,
                              int64_t now_unix) {
  auto json = VerifyPayload(signed_value, key, SignedPurpose::kCliFlow);
  if (!json) return Fail(json.error());
  auto obj = ParseObject(*json);
  if (!obj) return Fail(obj.error());
  CliFlow f;
  // The port is read at 64 bits and narrowed only after the range check; 4294967297 cut to 32 bits
  // first would pass as port 1.
  int64_t port = 0;
  if (!ReadMember(*obj, "p", &port) || !ReadMember(*obj, "x", &f.expiry) ||
      !ReadMember(*obj, "s", &f.state)) {
    return Fail("malformed payload");
  }
  if (port < 1 || port > 65535) return Fail("login record names no port");
  f.port = static_cast<int>(port);
  if (f.expiry <= now_unix) return Fail("expired login record");
  return f;
}

Result<std::string> RandToken() {
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters.
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return crypto::Base64UrlEncode(*bytes);
}

}  // namespace steerd::auth
