#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/provider.h"
#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"
#include "http/message.h"

namespace steerd::broker {

// The broker's settings as start-up reads them.
struct BrokerSettings {
  std::string base_host;  // empty: the platform's own domain
  std::string issuer;     // empty: "https://auth.<base host>"
  std::string key_path;
  std::string microsoft_id;
  std::string microsoft_secret;
  std::string google_id;
  std::string google_secret;
};

struct BuiltBroker {
  http::Handler handler;               // empty when no provider is configured: the broker is off
  std::string host;                    // "auth.<base host>"
  std::vector<std::string> providers;  // "microsoft" before "google"
};

// Builds the broker from its settings: a provider client for each provider
// whose id and secret are both set (discovered now), the signing key loaded
// or created, the store and allow-list on the query object. Without a
// provider it returns no handler and no error.
Result<BuiltBroker> BuildBroker(const Context& ctx, db::Queries q, const BrokerSettings& settings,
                                const ProviderEndpoints& endpoints = {});

// Serves requests for the broker host (compared without a port and ignoring
// case) with the broker, and every other request with the API.
http::Handler BrokerHostDispatch(std::string broker_host, http::Handler broker, http::Handler api);

// The body plans beside that dispatch: a broker request's body is read up to
// the token form's limit, every other as `api` plans it.
http::BodyPlanner BrokerHostBodyPlan(std::string broker_host, http::BodyPlanner api);

// The admission beside them: a broker request's credentials travel in its
// body, so it is admitted as anyone's, within the room such requests share
// and its sender's bound there; every other as `api` admits it.
http::Admitter BrokerHostAdmission(std::string broker_host, http::Admitter api);

}  // namespace steerd::broker
