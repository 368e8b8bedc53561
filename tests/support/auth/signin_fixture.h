/*
 * Starts the API front door on a real loopback server, with operator authentication built for the
 * chosen mode. The constructor listens first, because the sign-in callback URL needs the port,
 * then builds the authentication and the front door, and only then starts serving. The server is
 * created with a handler that forwards to slot_, which is filled in once the front door exists.
 * The destructor shuts the server down with a five-second limit.
 */
#pragma once

// A steerd front door with operator authentication and sign-in on a loopback
// port, signing in at the fake identity provider.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/front_door.h"
#include "auth/config.h"
#include "auth/middleware.h"
#include "auth/signin.h"
#include "http/server.h"
#include "support/oidc/fake_provider.h"

namespace steerd::testing {

inline constexpr std::string_view kTestSessionKey = "test session secret, 32 bytes ok";

class SteerdUnderTest {
 public:
  // mode "oidc" signs in at the provider (which may be null outside that
  // mode); the allow-list names who may.
  SteerdUnderTest(api::Operations& ops, std::string mode, const FakeOidcProvider* provider,
                  std::string allow = "alice")
      : server_([slot = slot_](http::ResponseWriter& w, http::Request& r) { (*slot)(w, r); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    address_ = server_.Addresses().at(0);
    base_ = "http://" + address_;

    auth::AuthConfig config;
    // provider is dereferenced only in this branch, so it must not be null here; in other modes
    // config keeps its defaults.
    if (mode == auth::kAuthModeOidc) {
      config.issuer = provider->issuer();
      config.client_id = provider->options().client_id;
      config.client_secret = provider->options().client_secret;
      config.redirect_url = base_ + "/v1/auth/callback";
      config.scopes = {"openid", "profile", "email"};
      config.allow = auth::ParseAllowlist(allow);
      config.session_secret = std::string(kTestSessionKey);
    }
    auth::OperatorAuth auth = auth::BuildOperatorAuth(mode, config);
    auth_ = auth.authenticator;
    api::FrontDoorOptions options;
    options.middlewares = {auth.middleware};
    options.sign_in = auth.sign_in;
    options.console = [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/html");
      (void)w.Write("console");
    };
    *slot_ = api::FrontDoor(ops, std::move(options));
    // Starting comes last: a request handled before slot_ was filled would call an empty handler.
    server_.Start();
  }

  ~SteerdUnderTest() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  const std::string& Base() const { return base_; }
  const std::string& Address() const { return address_; }
  const auth::Authenticator& Auth() const { return *auth_; }

 private:
  // Must stay declared before server_: members are initialized in this order, and the handler
  // given to server_ copies this pointer. That copy shares the slot, so the later assignment
  // through slot_ reaches the handler.
  std::shared_ptr<http::Handler> slot_ = std::make_shared<http::Handler>();
  http::Server server_;
  std::string address_;
  std::string base_;
  std::shared_ptr<const auth::Authenticator> auth_;
};

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace steerd::testing
