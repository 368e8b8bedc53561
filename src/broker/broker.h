#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "broker/allow.h"
#include "broker/provider.h"
#include "broker/signer.h"
#include "broker/store.h"
#include "core/error.h"
#include "http/message.h"

namespace steerd::broker {

inline constexpr std::chrono::minutes kDefaultFlowLifetime{10};
inline constexpr std::chrono::minutes kDefaultCodeLifetime{2};
// The largest form body "/token" reads: a token exchange sends a code, a
// verifier and a callback URL. Anyone may send one, so it is kept to what
// that needs.
inline constexpr uint64_t kTokenBodyLimit = 8 << 10;

using Providers = std::map<std::string, std::shared_ptr<ProviderClient>, std::less<>>;

// The login broker: signs tenants' users in at an upstream provider and
// hands the tenant a short-lived signed assertion through a one-time code.
// Every step's state is in the store, so a login survives a restart; the
// broker itself holds nothing that changes.
class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Lifetimes of zero or less take the defaults (10 and 2 minutes).
  static Result<std::shared_ptr<Broker>> New(Providers providers, std::shared_ptr<Store> store,
                                             std::shared_ptr<const Signer> signer,
                                             std::shared_ptr<RedirectAllower> redirects,
                                             std::chrono::milliseconds flow_ttl = {},
                                             std::chrono::milliseconds code_ttl = {});

  // "GET /authorize", "GET /callback", "GET /mail/callback", "POST /token"
  // and "GET /jwks"; other methods on these paths get 405, other paths 404.
  http::Handler Handler();

  // The clock, in Unix milliseconds; the system clock unless set (tests).
  void set_clock(std::function<int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  struct Private {};
  Broker(Private, Providers providers, std::shared_ptr<Store> store,
         std::shared_ptr<const Signer> signer, std::shared_ptr<RedirectAllower> redirects,
         std::chrono::milliseconds flow_ttl, std::chrono::milliseconds code_ttl);

 private:
  void Authorize(http::ResponseWriter& w, http::Request& r);
  void Callback(http::ResponseWriter& w, http::Request& r);
  void MailCallback(http::ResponseWriter& w, http::Request& r);
  void Token(http::ResponseWriter& w, http::Request& r);
  void Jwks(http::ResponseWriter& w);
  // Sends the browser back to the tenant's callback with its state and a
  // code or an error code.
  void RedirectToTenant(http::ResponseWriter& w, const FlowRecord& flow, const std::string& code,
                        const std::string& error);

  Providers providers_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<RedirectAllower> redirects_;
  std::chrono::milliseconds flow_ttl_;
  std::chrono::milliseconds code_ttl_;
  std::function<int64_t()> now_ms_;
  std::string jwks_;
};

}  // namespace steerd::broker
