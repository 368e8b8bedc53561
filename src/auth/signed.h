#pragma once

// Signed values: the operator session and the command-line login record
// travel in cookies and bearer tokens as P "." S, where P is the record's JSON
// in unpadded base64url and S the HMAC-SHA256 of P in unpadded base64url.
// The MAC also covers the value's purpose, so a value made for one use never
// verifies as another (a login-flow cookie is never a session).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::auth {

// What a signed value is for.
enum class SignedPurpose { kSession, kCliFlow };

// The payload of an operator session. Kind is "" for a browser session and
// "cli" for a command-line token.
struct SessionClaims {
  std::string username;  // "u"
  std::string email;     // "e"
  std::string role;      // "r"
  int64_t expiry = 0;    // "x", Unix seconds; valid while now < expiry
  std::string kind;      // "k", left out when empty

  friend bool operator==(const SessionClaims&, const SessionClaims&) = default;
};

// The payload of a command-line login in flight.
struct CliFlow {
  int port = 0;        // "p", the tool's loopback port
  int64_t expiry = 0;  // "x", Unix seconds
  // "s", the state of the login that started it: the record only counts for
  // the callback of that very login.
  std::string state;

  friend bool operator==(const CliFlow&, const CliFlow&) = default;
};

inline constexpr std::string_view kSessionKindCli = "cli";

// HMAC-SHA256 of the text under the key, bound to the purpose.
std::string HmacSum(std::string_view key, SignedPurpose purpose, std::string_view text);

// The JSON text of each payload, keys in their fixed order.
std::string SessionJson(const SessionClaims& s);
std::string CliFlowJson(const CliFlow& f);

std::string SignSession(const SessionClaims& s, std::string_view key);
std::string SignCliFlow(const CliFlow& f, std::string_view key);

// Checks the MAC for the purpose and returns the decoded JSON text. Failures:
// "malformed signed value", "malformed signature", "bad signature" (also for
// an empty key: nothing verifies without a secret), "malformed payload".
Result<std::string> VerifyPayload(std::string_view signed_value, std::string_view key,
                                  SignedPurpose purpose);

// A session that verifies, names a user and a known role, and has not expired
// at now_unix (whole seconds).
Result<SessionClaims> VerifySession(std::string_view signed_value, std::string_view key,
                                    int64_t now_unix);

// A command-line login record that verifies, names a port of 1 to 65535 and
// has not expired at now_unix.
Result<CliFlow> VerifyCliFlow(std::string_view signed_value, std::string_view key,
                              int64_t now_unix);

// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> RandToken();

}  // namespace steerd::auth
