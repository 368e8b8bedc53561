// Requests whose database work finds every control-pool connection taken,
// or no database to reach, served through the dispatcher, the router and the
// HTTP server: they are refused as an overload or an outage the caller may
// retry, never answered as a failure of this host; a statement that itself
// runs out of time still is one.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/dispatch.h"
#include "core/id.h"
#include "dbx/tx.h"
#include "fixture.h"
#include "support/edge/stalled_listener.h"
#include "support/pg/outage.h"

namespace steerd::handlers::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 500ms;

class OverloadTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    if (HasFatalFailure()) return;
    Exec("DELETE FROM audit_log");
    // The id's random end: its head is the time, alike for tests a moment apart.
    tenant_ = MakeTenant("busy-" + NewID().substr(28));
    // The server's own pool of two, which the test can fill.
    auto pool = dbx::Pool::Create(db_->DSN(), {2, 2, {}, {}});
    ASSERT_TRUE(pool) << pool.error().Message();
    small_ = *pool;
    Serve(small_);
  }

  void TearDown() override {
    Stop();
    if (small_) small_->Close();
  }

  // Serves the operations with their database work on the pool.
  void Serve(std::shared_ptr<dbx::Pool> pool) {
    Stop();
    Settings settings;
    settings.BaseHost = "example.test";
    settings.AllowDestructive = true;
    server_ = std::make_unique<Server>(pool, db::New(*pool, cipher_), settings);
    api::StrictOptions options;
    options.statement_timeout = [](std::string_view) { return std::optional(kBound); };
    dispatcher_ = std::make_unique<api::Dispatcher>(
        *server_, std::vector<api::StrictMiddlewareFunc>{}, std::move(options));
    front_ = std::make_unique<http::Server>(api::HandlerWithOptions(*dispatcher_));
    ASSERT_TRUE(front_->Listen("127.0.0.1:0"));
    front_->Start();
    base_ = "http://" + front_->Addresses().at(0);
  }

  void Stop() {
    if (front_) (void)front_->Shutdown(std::chrono::steady_clock::now() + 5s);
    front_.reset();
    dispatcher_.reset();
    server_.reset();
  }

  struct Answer {
    int status = 0;
    std::string code;
    std::string retry_after;
    std::chrono::steady_clock::duration took{};
  };
  Answer Call(const std::string& method, const std::string& path) {
    httpclient::Request r{.method = method, .url = base_ + path};
    const auto start = std::chrono::steady_clock::now();
    auto resp = httpclient::Client().Do(ctx_, r);
    EXPECT_TRUE(resp) << method << " " << path << ": " << resp.error().Message();
    if (!resp) return {};
    auto body = nlohmann::json::parse(resp->body, nullptr, false);
    return {resp->status, body.is_object() ? body.value("code", "") : "",
            std::string(resp->headers.Get("Retry-After")),
            std::chrono::steady_clock::now() - start};
  }

  // Requests that each need the database, every one answered 503 with the
  // code and Retry-After; how long each took.
  std::vector<std::chrono::steady_clock::duration> AskedBack(std::string_view code) {
    const std::pair<std::string, std::string> requests[] = {
        {"GET", "/v1/tenants"},
        {"GET", "/v1/tenants/" + tenant_.ID},
        {"GET", "/v1/audit"},
        {"DELETE", "/v1/tenants/" + tenant_.ID + "/deployment?confirmSlug=" + tenant_.Slug},
    };
    std::vector<std::chrono::steady_clock::duration> took;
    for (const auto& [method, path] : requests) {
      SCOPED_TRACE(method + " " + path);
      auto got = Call(method, path);
      EXPECT_EQ(got.status, 503);
      EXPECT_EQ(got.code, code);
      EXPECT_EQ(got.retry_after, "5");
      took.push_back(got.took);
    }
    return took;
  }

  db::Tenant tenant_;
  std::shared_ptr<dbx::Pool> small_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<api::Dispatcher> dispatcher_;
  std::unique_ptr<http::Server> front_;
  std::string base_;
};

TEST_F(OverloadTest, NoConnectionInTimeIsAnOverloadToRetryNotAFailure) {
  {
    // Both connections held by other work for longer than a request's bound.
    auto first = small_->Acquire(ctx_);
    auto second = small_->Acquire(ctx_);
    ASSERT_TRUE(first && second);
    for (auto took : AskedBack("overloaded")) EXPECT_GE(took, kBound - 50ms);
  }

  // A statement that has its connection and outlasts the bound, waiting on
  // a lock, is a failure of this host as before, with nothing to retry by.
  auto locker = pool_->Begin(ctx_);
  ASSERT_TRUE(locker) << locker.error().Message();
  ASSERT_TRUE((*locker)->ExecContext(ctx_, "LOCK TABLE tenant IN ACCESS EXCLUSIVE MODE"));
  auto slow = Call("GET", "/v1/tenants");
  EXPECT_EQ(slow.status, 500);
  EXPECT_EQ(slow.code, "internal_error");
  EXPECT_EQ(slow.retry_after, "");
  ASSERT_TRUE((*locker)->Rollback(ctx_));

  // With the connections back, the same requests are served; the tenant is
  // untouched.
  EXPECT_EQ(Call("GET", "/v1/tenants").status, 200);
  EXPECT_EQ(Call("GET", "/v1/tenants/" + tenant_.ID).status, 200);
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, tenant_.ID)->State, "provisioning");
}

// A database that cannot be reached, whether nothing listens where it
// should, nothing answers there within a request's bound or the server turns
// every connection away, is an outage the caller is asked to outwait, told
// without waiting past that bound; the liveness probe does not notice.
TEST_F(OverloadTest, AnUnreachableDatabaseIsAnOutageToRetryNotAFailure) {
  edge::testing::StalledListener silent;
  auto pool_at = [](const std::string& host_port) {
    const auto colon = host_port.rfind(':');
    auto pool =
        dbx::Pool::Create(fmt::format("host={} port={} dbname=steerd user=steerd sslmode=disable",
                                      host_port.substr(0, colon), host_port.substr(colon + 1)),
                          {2, 2, {}, {}});
    EXPECT_TRUE(pool) << pool.error().Message();
    return pool ? *pool : nullptr;
  };
  struct Case {
    std::string name;
    std::function<std::shared_ptr<dbx::Pool>()> down;
  };
  const Case cases[] = {
      {"nothing listens", [&] { return pool_at("127.0.0.1:1"); }},
      {"nothing answers", [&] { return pool_at(silent.Address()); }},
      {"every connection turned away",
       [&] {
         auto st = testpg::DatabaseDown(ctx_, db_->Name(), true);
         EXPECT_TRUE(st) << st.error().Message();
         return small_;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = c.down();
    ASSERT_NE(pool, nullptr);
    Serve(pool);
    for (auto took : AskedBack("database_unavailable")) EXPECT_LT(took, kBound + 2s);
    EXPECT_EQ(Call("GET", "/livez").status, 200);
    ASSERT_TRUE(testpg::DatabaseDown(ctx_, db_->Name(), false));
  }

  // Reachable again, the same requests are served.
  Serve(small_);
  EXPECT_EQ(Call("GET", "/v1/tenants").status, 200);
  EXPECT_EQ(Call("GET", "/v1/tenants/" + tenant_.ID).status, 200);
}

}  // namespace
}  // namespace steerd::handlers::testing
