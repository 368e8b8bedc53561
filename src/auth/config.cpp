/*
 * Turns the raw [auth] section into checked sign-in settings. ResolveAuthConfig copies the plain
 * fields, splits the scopes at whitespace and the operator names at commas, obtains the session
 * secret through the loader it is given, and then reports the empty required settings in one
 * error. A caller therefore gets either complete settings or a failure, except outside mode
 * "oidc", where it gets empty settings and success.
 */
#include "auth/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"

namespace steerd::auth {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    // When only whitespace is left, start and i both equal the size, so the test below drops the
    // empty tail: " openid  email " gives "openid" and "email".
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Cuts the view at each comma in turn; the piece after the last comma is handled before the loop
// ends. "ann, bob,,ann" gives ann and bob, since blanks are skipped and the set folds duplicates.
// Blank text gives an empty set, which ResolveAuthConfig reports as missing.
std::set<std::string, std::less<>> ParseAllowlist(std::string_view text) {
  std::set<std::string, std::less<>> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view name = TrimSpace(text.substr(0, comma));
    if (!name.empty()) out.emplace(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Result<AuthConfig> ResolveAuthConfig(const Context& ctx, const config::Auth& section,
                                     const SessionSecretLoader& load_secret) {
  if (section.mode != kAuthModeOidc) return AuthConfig{};
  AuthConfig cfg;
  cfg.issuer = section.issuer;
  cfg.client_id = section.client_id;
  cfg.client_secret = section.client_secret;
  cfg.redirect_url = section.redirect_url;
  cfg.scopes = Fields(section.scopes);
  cfg.allow = ParseAllowlist(section.operator_allow);
  // The loader runs before the check for missing settings, so its error is the one returned when
  // both would fail.
  auto secret = load_secret(ctx, section.session_secret);
  if (!secret) return Fail(secret.error());
  cfg.session_secret = std::move(*secret);
  std::vector<std::string_view> missing;
  if (cfg.client_id.empty()) missing.push_back("--oidc-client-id");
  if (cfg.client_secret.empty()) missing.push_back("STEERD_OIDC_SECRET");
  if (cfg.redirect_url.empty()) missing.push_back("--oidc-redirect-url");
  if (cfg.allow.empty()) missing.push_back("--operator-allow");
  if (!missing.empty())
    return Fail(fmt::format("auth=oidc requires: {}", fmt::join(missing, ", ")));
  return cfg;
}

}  // namespace steerd::auth
