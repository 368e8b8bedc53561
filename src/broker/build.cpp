/*
 * Turns start-up settings into a working broker handler and places it beside the API by host name.
 * BuildBroker works out the host, issuer and callback URL, gathers the providers, and goes on to
 * the key, signer and store only if there is a provider. The three host wrappers test the Host
 * header in the same way, so given the same broker host they agree on which requests are the
 * broker's.
 */
#include "broker/build.h"

#include <fmt/core.h>

#include "broker/allow.h"
#include "broker/broker.h"
#include "broker/key_file.h"
#include "broker/signer.h"
#include "broker/store.h"
#include "core/host_port.h"
#include "core/labels.h"
#include "core/platform_domain.h"
#include "core/text.h"

namespace steerd::broker {
namespace {

// The Host header without its port; a value that does not split is kept.
std::string HostOnly(std::string_view host) {
  auto split = SplitHostOptionalPort(host);
  return split ? std::move(split->host) : std::string(host);
}

}  // namespace

Result<BuiltBroker> BuildBroker(const Context& ctx, db::Queries q, const BrokerSettings& s,
                                const ProviderEndpoints& endpoints) {
  BuiltBroker built;
  std::string base = std::string(TrimSpace(s.base_host));
  if (base.empty()) base = std::string(kPlatformDomain);
  built.host = PlatformHost("auth", base);
  const std::string issuer = s.issuer.empty() ? "https://" + built.host : s.issuer;
  // Slashes are trimmed for the callback only, so an issuer ending in "//" still yields a single
  // "/callback". The signer gets the issuer exactly as set.
  std::string_view trimmed = issuer;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string callback = std::string(trimmed) + "/callback";

  Providers providers;
  auto add = [&](std::string_view name, const std::string& id, const std::string& secret,
                 const std::string& discovery) -> Status {
    // A provider with only one of the two set is skipped without an error, just like one with
    // neither.
    if (id.empty() || secret.empty()) return {};
    auto client = NewOIDCProviderClient(
        ctx, ProviderSettings{.provider = std::string(name),
                              .issuer = discovery,
                              .client_id = id,
                              .client_secret = secret,
                              .callback_url = callback,
                              .microsoft_login_base = endpoints.microsoft_login_base,
                              .ca_file = endpoints.ca_file});
    // One provider that cannot be set up fails the whole build, and the wrap tells which.
    if (!client) return Wrap(client.error(), fmt::format("{} provider", name));
    providers.emplace(std::string(name), std::move(*client));
    // The map orders its entries by name; this list keeps the order of the calls below.
    built.providers.emplace_back(name);
    return {};
  };
  if (auto st =
          add(kProviderMicrosoft, s.microsoft_id, s.microsoft_secret, endpoints.MicrosoftIssuer());
      !st) {
    return Fail(st.error());
  }
  if (auto st = add(kProviderGoogle, s.google_id, s.google_secret, endpoints.google_issuer); !st) {
    return Fail(st.error());
  }
  // Returning before the key is loaded means that a broker that is off creates no key file. The
  // host is filled in all the same.
  if (providers.empty()) {
    built.providers.clear();
    return built;
  }

  auto key = LoadBrokerKey(s.key_path);
  if (!key) return Fail(key.error());
  auto signer = Signer::New(*key, BrokerKeyID(*key), issuer);
  if (!signer) return Fail(signer.error());
  // No lifetimes are passed, so flows and codes get the defaults.
  auto broker = Broker::New(std::move(providers), std::make_shared<DBStore>(q.broker),
                            std::make_shared<const Signer>(std::move(*signer)),
                            std::make_shared<DBRedirectAllower>(q.routes));
  if (!broker) return Fail(broker.error());
  // The local pointer ends with this function; the share inside the handler keeps the broker
  // alive.
  built.handler = (*broker)->Handler();
  return built;
}

http::Handler BrokerHostDispatch(std::string broker_host, http::Handler broker, http::Handler api) {
  // The configured host is lowered once, the request's each time. It must carry no port: the
  // header loses its own, so "auth.x:8443" here would match nothing.
  return [host = ToLower(broker_host), broker = std::move(broker), api = std::move(api)](
             http::ResponseWriter& w, http::Request& r) {
    if (ToLower(HostOnly(r.headers.Get("Host"))) == host) return broker(w, r);
    api(w, r);
  };
}

http::BodyPlanner BrokerHostBodyPlan(std::string broker_host, http::BodyPlanner api) {
  return [host = ToLower(broker_host), api = std::move(api)](const http::Request& r) {
    // The same limit Token gives to ReadAll; the two should change together.
    if (ToLower(HostOnly(r.headers.Get("Host"))) == host) return http::BodyPlan{kTokenBodyLimit};
    return api(r);
  };
}

http::Admitter BrokerHostAdmission(std::string broker_host, http::Admitter api) {
  return [host = ToLower(broker_host), api = std::move(api)](const http::Request& r) {
    if (ToLower(HostOnly(r.headers.Get("Host"))) == host) {
      // Only the host decides, so even a path the broker answers with 404 is admitted this way.
      return http::Admission{http::Admission::Standing::kAnonymous, {}, {}};
    }
    return api(r);
  };
}

}  // namespace steerd::broker
