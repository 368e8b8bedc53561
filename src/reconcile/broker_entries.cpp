/*
 * Builds the ordered login-broker settings of one tenant: the broker's addresses follow from the
 * base host, the callback from the tenant's own host, and the providers and first administrator
 * from its sign-in row.
 */
#include "reconcile/config.h"

namespace steerd::reconcile {
namespace {

constexpr std::string_view kDefaultProviders = R"(["microsoft","google"])";

}  // namespace

KeyValues Config::BrokerEntries(std::string_view tenant_host, const db::Tenant& tenant,
                                const db::GetTenantAuthRow& row) const {
  const std::string issuer = BrokerURLFor("");
  const std::string providers =
      row.Providers && !row.Providers->empty() ? *row.Providers : std::string(kDefaultProviders);
  KeyValues entries = {
      {"auth_broker.enabled", "true"},
      {"auth_broker.issuer", issuer},
      {"auth_broker.jwks_uri", issuer + "/jwks"},
      {"auth_broker.audience", tenant.ID},
      {"auth_broker.authorize_url", issuer + "/authorize"},
      {"auth_broker.token_url", issuer + "/token"},
      {"auth_broker.callback_url", PublicURLFor(tenant_host, "/v1/auth/callback")},
      {"auth_broker.providers", providers},
  };
  // An empty address counts as none: the key is then absent, not blank.
  if (row.SignupAdminEmail && !row.SignupAdminEmail->empty()) {
    entries.emplace_back("auth_broker.signup_admin_email", *row.SignupAdminEmail);
  }
  return entries;
}

}  // namespace steerd::reconcile
