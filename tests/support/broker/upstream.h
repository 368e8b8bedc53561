#pragma once

// Fake upstream providers for the login broker: a "Google" at its own issuer
// and a "Microsoft" whose multi-tenant issuer ends in "/common/v2.0" and
// whose tokens name the directory "tid-contoso".

#include <fmt/core.h>

#include <string>

#include "broker/provider.h"
#include "support/oidc/fake_provider.h"

namespace steerd::testing {

inline constexpr char kMicrosoftDirectory[] = "tid-contoso";

struct FakeUpstreams {
  FakeOidcProvider google{{.client_id = "google-client", .client_secret = "google-secret"}};
  FakeOidcProvider microsoft{
      {.client_id = "ms-client", .client_secret = "ms-secret", .issuer_path = "/common/v2.0"}};

  FakeUpstreams() { SetMicrosoftClaims(""); }

  broker::ProviderEndpoints Endpoints() const {
    return {.microsoft_login_base = microsoft.origin(), .google_issuer = google.issuer()};
  }

  // The issuer a token of the directory names.
  std::string MicrosoftIssuerOf(const std::string& directory) const {
    return microsoft.origin() + "/" + directory + "/v2.0";
  }

  // Microsoft's tokens carry the directory's issuer, its id and the domain
  // owner's verification; more members (a JSON object's inside) are added.
  void SetMicrosoftClaims(const std::string& more, FakeOidcSwitches switches = {}) {
    switches.extra_claims = fmt::format(R"({{"iss":"{}","tid":"{}","xms_edov":true{}{}}})",
                                        MicrosoftIssuerOf(kMicrosoftDirectory), kMicrosoftDirectory,
                                        more.empty() ? "" : ",", more);
    microsoft.SetSwitches(std::move(switches));
  }
};

}  // namespace steerd::testing
