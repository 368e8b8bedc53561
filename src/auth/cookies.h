#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace steerd::auth {

inline constexpr std::string_view kSessionCookie = "steerd_session";
inline constexpr std::string_view kStateCookie = "steerd_oidc_state";
inline constexpr std::string_view kNonceCookie = "steerd_oidc_nonce";
inline constexpr std::string_view kVerifierCookie = "steerd_oidc_verifier";
inline constexpr std::string_view kCliCookie = "steerd_oidc_cli";

// The path of the login-flow cookies and how long they live.
inline constexpr std::string_view kFlowCookiePath = "/v1/auth/";
inline constexpr int kFlowCookieMaxAge = 600;

// The value of the first cookie of that name the request carries, or nullopt.
std::optional<std::string> RequestCookie(const http::Request& r, std::string_view name);

// Sets steerd_session to the signed value on "/", expiring at the Unix second.
void SetSessionCookie(http::ResponseWriter& w, std::string_view signed_value, int64_t expiry_unix);

// Sets a login-flow cookie on "/v1/auth/" for 600 seconds.
void SetFlowCookie(http::ResponseWriter& w, std::string_view name, std::string_view value);

// Expires the named cookie on its path ("/" for steerd_session, else
// "/v1/auth/").
void ClearCookie(http::ResponseWriter& w, std::string_view name);

}  // namespace steerd::auth
