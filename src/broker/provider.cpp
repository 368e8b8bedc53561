/*
 * Turns an upstream OpenID Connect login into an Identity, for Microsoft and Google. The factory
 * runs discovery and yields a client that serves a login twice: first to build the URL for the
 * browser, then to trade the returned code for an ID token. That token must pass the client's
 * verification, the nonce check and, for Microsoft, the issuer check before its claims are mapped,
 * so the mapping itself checks types and shapes but not authenticity. Failures come back as Result
 * values.
 */
#include "broker/provider.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/unicode_lower.h"
#include "oidc/client.h"

namespace steerd::broker {
namespace {

using nlohmann::json;

// A leniently read boolean claim: absent and null are not present.
struct ClaimBool {
  bool present = false;
  bool value = false;
};

// Numbers are true unless zero, and strings are trimmed and lower-cased first, so " True " reads
// as true while "yes" is an error. Arrays and objects are errors too, which keeps a malformed
// claim apart from an absent one.
Result<ClaimBool> ReadClaimBool(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return ClaimBool{};
  if (it->is_boolean()) return ClaimBool{true, it->get<bool>()};
  if (it->is_number()) return ClaimBool{true, it->get<double>() != 0};
  if (it->is_string()) {
    const std::string raw = it->get<std::string>();
    const std::string word = ToLower(TrimSpace(raw));
    // A blank string counts as absent, not as false; for Microsoft's email_verified the two lead
    // to different results.
    if (word.empty()) return ClaimBool{};
    if (word == "1" || word == "t" || word == "true") return ClaimBool{true, true};
    if (word == "0" || word == "f" || word == "false") return ClaimBool{true, false};
    return Fail(fmt::format("broker: {} is not a boolean", Quote(raw)));
  }
  return Fail(fmt::format("broker: {} is not a boolean", it->dump()));
}

// Absent and null both read as empty text, so callers cannot tell them from an empty claim; a
// value of another type is an error.
Result<std::string> ReadText(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("claim {} is not a text", name));
  return it->get<std::string>();
}

class OIDCProviderClient final : public ProviderClient {
 public:
  OIDCProviderClient(std::string provider, oidc::Client client, std::string microsoft_base)
      : provider_(std::move(provider)),
        client_(std::move(client)),
        microsoft_base_(std::move(microsoft_base)) {}

  std::string AuthCodeURL(const std::string& state, const std::string& challenge,
                          const std::string& nonce) const override {
    // The nonce goes before the challenge here, the reverse of this method's own parameters. Both
    // are strings, so a swap would still compile.
    return client_.AuthCodeUrl(state, nonce, challenge);
  }

  Result<Identity> Exchange(const Context& ctx, const std::string& code,
                            const std::string& verifier, const std::string& nonce) const override {
    auto answer = client_.Exchange(ctx, code, verifier);
    if (!answer) return Wrap(answer.error(), fmt::format("broker: {} token exchange", provider_));
    // A token answer may succeed without an ID token, for instance when the granted scopes lack
    // openid; there is then no identity to read.
    if (answer->id_token.empty()) {
      return Fail(fmt::format("broker: {} response missing id_token", provider_));
    }
    auto token = client_.Verify(ctx, answer->id_token);
    if (!token) return Wrap(token.error(), fmt::format("broker: {} id_token invalid", provider_));
    // The nonce ties the token to the login that was started: a token that verifies but belongs to
    // another login stops here.
    if (!oidc::CheckNonce(*token, nonce)) {
      return Fail(fmt::format("broker: {} nonce mismatch", provider_));
    }
    if (provider_ == kProviderMicrosoft) {
      // With exceptions off, a parse failure yields a discarded value, which is not an object. The
      // directory id then stays empty, as it does when tid is missing or not a string, and the
      // issuer check refuses an empty one.
      auto claims = json::parse(token->claims_json, nullptr, false);
      std::string tid;
      if (claims.is_object()) {
        if (auto it = claims.find("tid"); it != claims.end() && it->is_string()) tid = *it;
      }
      if (!ValidMicrosoftIssuer(microsoft_base_, token->issuer, tid)) {
        return Fail(fmt::format("broker: untrusted microsoft issuer {}", Quote(token->issuer)));
      }
    }
    return IdentityFromClaims(provider_, token->subject, token->claims_json);
  }

 private:
  std::string provider_;
  oidc::Client client_;
  std::string microsoft_base_;
};

}  // namespace

Result<std::shared_ptr<ProviderClient>> NewOIDCProviderClient(const Context& ctx,
                                                              ProviderSettings s) {
  const bool microsoft = s.provider == kProviderMicrosoft;
  if (!microsoft && s.provider != kProviderGoogle) {
    return Fail(fmt::format("broker: unknown provider {}", Quote(s.provider)));
  }
  oidc::ClientConfig config;
  config.issuer = s.issuer;
  config.client_id = s.client_id;
  config.client_secret = s.client_secret;
  config.redirect_url = s.callback_url;
  config.scopes = s.scopes.empty() ? std::vector<std::string>{"openid", "profile", "email"}
                                   : std::move(s.scopes);
  // The multi-tenant document names a per-directory issuer pattern; the
  // tokens' issuers are checked against their own directory instead.
  config.issuer_from_config = microsoft;
  config.http.ca_file = s.ca_file;
  auto client = oidc::Client::Discover(ctx, std::move(config));
  if (!client) return Wrap(client.error(), fmt::format("broker: {} discovery", s.provider));
  // The provider name is copied because the error text above still needs it after the other fields
  // have been moved out of s.
  return std::shared_ptr<ProviderClient>(std::make_shared<OIDCProviderClient>(
      s.provider, std::move(*client), std::move(s.microsoft_login_base)));
}

bool ValidMicrosoftIssuer(std::string_view login_base, std::string_view issuer,
                          std::string_view tid) {
  const std::string prefix = std::string(login_base) + "/";
  constexpr std::string_view kSuffix = "/v2.0";
  // The size test keeps prefix and suffix from sharing a slash. With base "b", the issuer "b/v2.0"
  // matches at both ends but has 6 characters where 2 + 5 = 7 are needed; without the test, the
  // length computed below would wrap around.
  if (!issuer.starts_with(prefix) || !issuer.ends_with(kSuffix) ||
      issuer.size() < prefix.size() + kSuffix.size()) {
    return false;
  }
  // For base "b" and issuer "b/42/v2.0" this takes 9 - 2 - 5 = 2 characters from position 2, which
  // is "42".
  std::string_view directory =
      issuer.substr(prefix.size(), issuer.size() - prefix.size() - kSuffix.size());
  // The empty directory needs its own refusal, since it would otherwise equal the empty tid of a
  // token that names none.
  return !directory.empty() && directory.find('/') == std::string_view::npos && directory == tid;
}

Result<Identity> IdentityFromClaims(std::string_view provider, std::string_view subject,
                                    std::string_view claims_json) {
  auto fail = [&](const Error& e) {
    return Wrap(e, fmt::format("broker: reading {} claims", provider));
  };
  // A claim of the wrong type is quoted back in the failure, and encoding it
  // recurses once per level of its nesting.
  if (!JsonNestingWithin(claims_json)) {
    return fail(Error(fmt::format("the claims nest deeper than {} levels", kMaxJsonNesting)));
  }
  auto claims = json::parse(claims_json, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return fail(Error("the claims are not a JSON object"));
  }
  auto email = ReadText(claims, "email");
  auto preferred = ReadText(claims, "preferred_username");
  auto name = ReadText(claims, "name");
  auto tid = ReadText(claims, "tid");
  auto hd = ReadText(claims, "hd");
  auto verified = ReadClaimBool(claims, "email_verified");
  auto edov = ReadClaimBool(claims, "xms_edov");
  // Text claims are checked in this order and the two booleans after them, so the first bad one
  // decides the error. The checks do not depend on the provider: a malformed xms_edov fails a
  // Google login too.
  for (const auto* r : {&email, &preferred, &name, &tid, &hd}) {
    if (!*r) return fail(r->error());
  }
  if (!verified) return fail(verified.error());
  if (!edov) return fail(edov.error());

  Identity id;
  id.Provider = std::string(provider);
  id.Subject = std::string(subject);
  id.Email = ToLowerUnicode(TrimSpace(*email));
  // Decided after trimming, so a blank email claim counts as none and lets the user name stand in
  // if it contains an "@".
  const bool own_email = !id.Email.empty();
  if (!own_email && preferred->find('@') != std::string::npos) {
    id.Email = ToLowerUnicode(TrimSpace(*preferred));
  }
  // An address taken from the user name is never verified; Microsoft vouches
  // for an address only when the domain's owner verified it.
  if (!own_email) {
    id.EmailVerified = false;
  } else if (provider == kProviderMicrosoft) {
    // xms_edov must be present and true, and email_verified may only veto. So edov true with
    // email_verified absent is verified, edov true with email_verified false is not, and
    // email_verified true without edov is not.
    id.EmailVerified = edov->present && edov->value && (!verified->present || verified->value);
  } else {
    id.EmailVerified = verified->present && verified->value;
  }
  id.Name = std::string(TrimSpace(*name));
  id.EntraTenantID = std::string(TrimSpace(*tid));
  id.HostedDomain = ToLowerUnicode(TrimSpace(*hd));
  return id;
}

}  // namespace steerd::broker
