#pragma once

// The operations on a throwaway control database behind the real front door,
// operator authentication in mode "oidc" against the fake identity provider,
// and a reconciler with recording collaborators whose passes run once a job
// runtime is started.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/front_door.h"
#include "audit/db_store.h"
#include "auth/config.h"
#include "auth/signed.h"
#include "auth/signin.h"
#include "handlers/server.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "support/oidc/fake_provider.h"
#include "support/pg/test_database.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/rows.h"

namespace steerd::handlers::testing {

using steerd::testing::FakeOidcProvider;

inline constexpr std::string_view kSessionKey = "handlers test session key, 32 b.";

// Renders a line naming the tenant and a fresh key on every call, with the
// installer's refusals.
class FakeInstaller : public SelfHostInstaller {
 public:
  Result<InstallFile> Render(const Context&, const db::Tenant& t) override {
    if (t.HostingKind != "self_host") {
      return Fail(ErrorKind::kValidation, "tenant " + t.ID + " is not self-hosted");
    }
    if (!t.TunnelIp)
      return Fail(ErrorKind::kConflict, "tenant " + t.ID + " holds no tunnel address");
    const std::string key = "key-" + std::to_string(++calls_);
    return InstallFile{"[tenant]\nslug = " + t.Slug + "\nwg_public_key = " + key + "\n", key};
  }

 private:
  int calls_ = 0;
};

// A migrated database for the suite, with the reconciler tests' rows.
class Database : public reconcile::testing::DatabaseSuite {
 protected:
  // The actions of the audit rows about one target, oldest first.
  std::vector<std::string> AuditActions(const std::string& target_id) {
    db::Queries q = Q();
    audit::QueriesAuditStore store(q.audit);
    auto rows = store.List(ctx_, audit::AuditQuery{std::nullopt, target_id, 0, 500});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->action);
    }
    return out;
  }

  int64_t Count(const std::string& sql) {
    auto row = pool_->QueryRowContext(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? std::stoll(std::string(row->Text(0))) : -1;
  }
};

// The front door of a Server on a loopback port.
class Steerd {
 public:
  Steerd(api::Operations& ops, const FakeOidcProvider& provider)
      : server_([slot = slot_](http::ResponseWriter& w, http::Request& r) { (*slot)(w, r); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    base_ = "http://" + server_.Addresses().at(0);
    auth::AuthConfig config;
    config.issuer = provider.issuer();
    config.client_id = provider.options().client_id;
    config.client_secret = provider.options().client_secret;
    config.redirect_url = base_ + "/v1/auth/callback";
    config.scopes = {"openid", "profile", "email"};
    config.allow = auth::ParseAllowlist("alice");
    config.session_secret = std::string(kSessionKey);
    auth::OperatorAuth auth = auth::BuildOperatorAuth(std::string(auth::kAuthModeOidc), config);
    api::FrontDoorOptions options;
    options.middlewares = {NoStoreInstallFile(), auth.middleware};
    options.sign_in = auth.sign_in;
    *slot_ = api::FrontDoor(ops, std::move(options));
    server_.Start();
  }
  ~Steerd() { (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  const std::string& Base() const { return base_; }

 private:
  std::shared_ptr<http::Handler> slot_ = std::make_shared<http::Handler>();
  http::Server server_;
  std::string base_;
};

// A caller holding a bearer token.
class Caller {
 public:
  Caller(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

  struct Answer {
    int status = 0;
    nlohmann::json body;
    std::string text;
    http::Headers headers;
  };

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpclient::Request r;
    r.method = method;
    r.url = base_ + path;
    r.headers.Add("Authorization", "Bearer " + token_);
    if (!body.empty()) {
      r.headers.Add("Content-Type", "application/json");
      r.body = body;
    }
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto resp = client_.Do(ctx, r);
    EXPECT_TRUE(resp) << method << " " << path << ": " << resp.error().Message();
    if (!resp) return {};
    Answer a{resp->status, nlohmann::json::parse(resp->body, nullptr, false), resp->body,
             resp->headers};
    return a;
  }
  Answer Get(const std::string& path) { return Call("GET", path); }
  Answer Post(const std::string& path, const std::string& body = "{}") {
    return Call("POST", path, body);
  }

 private:
  httpclient::Client client_;
  std::string base_;
  std::string token_;
};

// A signed session of a role, as sign-in hands out, for a bearer header.
inline std::string SessionToken(std::string_view role) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return auth::SignSession(
      auth::SessionClaims{"vera", "vera@example.test", std::string(role), now + 3600, "cli"},
      kSessionKey);
}

}  // namespace steerd::handlers::testing
