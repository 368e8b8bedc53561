// The front door's limits per operation over the real HTTP stack: how each
// request body is read, the statement timeout each operation runs under, and
// the readiness probes while every handler is taken.

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/front_door.h"
#include "support/api/api_server.h"

namespace steerd::api {
namespace {

using steerd::testing::ApiServer;
using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSomeTenant = "0190f5a2-7c3e-7a11-8b2c-0123456789ab";

TEST(FrontDoorLimitsTest, EachRequestIsPlannedByTheOperationItReaches) {
  std::string id = kSomeTenant;
  struct Case {
    std::string method;
    std::string path;
    uint64_t max_bytes;
    bool streamed;
    bool long_running = false;
  } cases[] = {
      {"POST", "/v1/tenants", kJsonBodyLimit, false},
      {"POST", "/v1/tenants/" + id + "/sql", kJsonBodyLimit, false},
      {"PUT", "/v1/nodes/" + id + "/jump-host", kJsonBodyLimit, false},
      {"POST", "/v1/feedback/intake", kFeedbackBodyLimit, false},
      {"POST", "/v1/%66eedback/intake", kFeedbackBodyLimit, false},
      {"POST", "/v1/self/backups/archive", kPushedArchiveLimit, true},
      // Bodies nothing reads.
      {"POST", "/v1/reconcile", 0, false},
      {"DELETE", "/v1/tenants", 0, false},
      {"POST", "/v1//tenants", 0, false},
      {"POST", "/v1/auth/logout", 0, false},
      {"POST", "/index.html", 0, false},
      // Operations that wait for a tenant's work lock, or erase a tenant.
      {"DELETE", "/v1/tenants/" + id + "/deployment", 0, false, true},
      {"POST", "/v1/tenants/" + id + "/archive", 0, false, true},
      {"POST", "/v1/tenants/" + id + "/reseed", 0, false, true},
      {"POST", "/v1/previews/delete", kJsonBodyLimit, false, true},
      {"DELETE", "/v1/self/snapshot-instances/" + id, 0, false, true},
      // Their neighbours do not.
      {"GET", "/v1/tenants/" + id + "/deployment", 0, false},
      {"POST", "/v1/tenants/" + id + "/suspend", 0, false},
      {"POST", "/v1/previews", kJsonBodyLimit, false},
      {"GET", "/v1/tenants", 0, false},
      // A download holds its handler only until its archive begins to fill.
      {"GET", "/v1/self/backups/" + id + "/archive", 0, false},
      {"GET", "/v1/self/backups", 0, false},
      {"POST", "/v1/self/backups", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    auto plan = FrontDoorBodyPlan(r);
    EXPECT_EQ(plan.max_bytes, c.max_bytes);
    EXPECT_EQ(plan.streamed, c.streamed);
    EXPECT_EQ(plan.long_running, c.long_running);
  }
}

// Records the statement timeout each operation was handed.
class TimeoutOps : public Operations {
 public:
  Result<GetTenantResponseObject> GetTenant(const RequestContext& ctx,
                                            GetTenantRequestObject) override {
    Note("GetTenant", ctx);
    return GetTenantResponseObject(GetTenant200JSONResponse{});
  }
  Result<DeleteTenantDeploymentResponseObject> DeleteTenantDeployment(
      const RequestContext& ctx, DeleteTenantDeploymentRequestObject) override {
    Note("DeleteTenantDeployment", ctx);
    return DeleteTenantDeploymentResponseObject(NotConfigured("DeleteTenantDeployment"));
  }
  Result<GetReadyResponseObject> GetReady(const RequestContext& ctx,
                                          GetReadyRequestObject) override {
    Note("GetReady", ctx);
    return GetReadyResponseObject(GetReady200JSONResponse{{"ok"}});
  }
  void Note(const std::string& op, const RequestContext& ctx) {
    std::lock_guard lock(mu);
    seen[op] = ctx.Ctx().StatementTimeout();
  }
  std::mutex mu;
  std::map<std::string, std::optional<std::chrono::milliseconds>> seen;
};

TEST(FrontDoorLimitsTest, EachOperationRunsUnderItsStatementTimeout) {
  TimeoutOps ops;
  ApiServer s(ops);
  std::string id = kSomeTenant;
  EXPECT_EQ(s.Call("GET", "/v1/tenants/" + id).status, 200);
  EXPECT_EQ(s.Call("DELETE", "/v1/tenants/" + id + "/deployment?confirmSlug=a").status, 501);
  EXPECT_EQ(s.Call("GET", "/readyz").status, 200);
  std::lock_guard lock(ops.mu);
  EXPECT_EQ(ops.seen.at("GetTenant"), kStatementTimeout);
  EXPECT_EQ(ops.seen.at("DeleteTenantDeployment"), std::chrono::minutes(2));
  // The probe's ping keeps no deadline of its own.
  EXPECT_EQ(ops.seen.at("GetReady"), std::nullopt);
}

// Operations whose GetTenant holds its handler until released.
class BlockingOps : public Operations {
 public:
  Result<GetTenantResponseObject> GetTenant(const RequestContext&,
                                            GetTenantRequestObject) override {
    ++holding;
    release.wait();
    return GetTenantResponseObject(GetTenant200JSONResponse{});
  }
  const http::HandlerLoad* Handlers() override { return load.get(); }
  Pinger* ControlDatabase() override { return &db; }

  struct UpPinger : Pinger {
    Status Ping(const Context&) override { return {}; }
  } db;
  std::shared_ptr<http::HandlerLoad> load = std::make_shared<http::HandlerLoad>();
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<int> holding{0};
};

TEST(FrontDoorLimitsTest, WithEveryHandlerTakenReadinessFailsAtOnceAndWaitersGet503) {
  BlockingOps ops;
  http::ServerOptions opts;
  opts.workers = 2;
  opts.handler_wait_timeout = 300ms;
  opts.load = ops.load;
  ApiServer s(ops, {}, opts);
  EXPECT_EQ(s.Call("GET", "/readyz").status, 200);

  std::string id = kSomeTenant;
  std::vector<std::future<RawResponse>> held;
  for (int i = 0; i < opts.workers; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return s.Call("GET", "/v1/tenants/" + id); }));
  }
  for (int i = 0; i < 300 && ops.holding < opts.workers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ops.holding, opts.workers);
  // Not yet a stall: handlers that come free within a moment are a burst.
  EXPECT_EQ(s.Call("GET", "/livez").status, 200);
  std::this_thread::sleep_for(http::HandlerLoad::kStallAfter + 100ms);

  for (const char* probe : {"/readyz", "/healthz"}) {
    SCOPED_TRACE(probe);
    auto start = Clock::now();
    auto r = s.Call("GET", probe);
    EXPECT_LT(Clock::now() - start, 250ms);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  }
  EXPECT_EQ(s.Call("GET", "/livez").status, 200);

  // An operation that finds no handler in time is refused with a problem.
  auto refused = s.Call("GET", "/v1/tenants/" + id);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(refused.Header("Content-Type"), "application/problem+json");
  EXPECT_NE(refused.body.find("\"code\":\"overloaded\""), std::string::npos) << refused.body;

  ops.released.set_value();
  for (auto& h : held) EXPECT_EQ(h.get().status, 200);
  EXPECT_EQ(s.Call("GET", "/readyz").status, 200);
}

// A request with a body is admitted by the credential its operation takes,
// from its header: without a valid one it is refused with that check's
// answer before any of the body is sent.
TEST(FrontDoorLimitsTest, EachBodyIsAdmittedByTheCredentialItsOperationTakes) {
  auto refusal = [](std::string code) { return ProblemAnswer(401, code, "Unauthorized", code); };
  HeaderCredentials credentials;
  credentials.operator_session = [&](const http::Request& r) -> std::optional<ProblemResponse> {
    if (r.headers.Get("Authorization") == "Bearer operator") return std::nullopt;
    return refusal("unauthorized");
  };
  auto tenant_of = [&](std::string good, std::string code) {
    return [=](std::string_view token) -> std::expected<std::string, ProblemResponse> {
      if (token == good) return std::string(kSomeTenant);
      return std::unexpected(refusal(code));
    };
  };
  credentials.feedback = tenant_of("feedback", "invalid_feedback_token");
  credentials.control = tenant_of("control", "invalid_control_token");
  Operations ops;
  http::ServerOptions opts;
  opts.admit = FrontDoorAdmission(credentials);
  ApiServer s(ops, {}, opts);
  struct Case {
    std::string head;
    std::string refused;  // the code of the refusal, empty when admitted
  } cases[] = {
      {"POST /v1/tenants HTTP/1.1\r\nAuthorization: Bearer forged\r\n", "unauthorized"},
      {"POST /v1/feedback/intake HTTP/1.1\r\nAuthorization: Bearer operator\r\n"
       "X-Vyr-Feedback-Token: forged\r\n",
       "invalid_feedback_token"},
      {"POST /v1/self/backups/archive HTTP/1.1\r\nX-Vyr-Control-Token: forged\r\n",
       "invalid_control_token"},
      {"POST /v1/tenants HTTP/1.1\r\nAuthorization: Bearer operator\r\n", ""},
      {"POST /v1/feedback/intake HTTP/1.1\r\nX-Vyr-Feedback-Token: feedback\r\n", ""},
      {"POST /v1/self/backups/archive HTTP/1.1\r\nX-Vyr-Control-Token: control\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection conn(s.Address());
    ASSERT_TRUE(conn.Send(c.head + "Host: t\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 2\r\n\r\n"));
    if (c.refused.empty()) {
      // Admitted: the body is awaited, then the operation answers.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(conn.Send("{}"));
    }
    RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r));
    if (c.refused.empty()) {
      EXPECT_NE(r.status, 401) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("\"code\":\"" + c.refused + "\""), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close");
  }
}

// Whom each request counts for at the handlers, judged from its header: the
// operations by the credential each takes, and the rest (the console,
// sign-in) as an operator's with a session and as a stranger's without. A
// refusal of a request that has no body to read and does not run long is
// not answered by the server: its operation refuses it, the request
// counted as a stranger's meanwhile.
TEST(FrontDoorLimitsTest, EveryRequestCountsForTheCredentialItCarries) {
  HeaderCredentials credentials;
  credentials.operator_session = [](const http::Request& r) -> std::optional<ProblemResponse> {
    if (r.headers.Get("Authorization") == "Bearer operator") return std::nullopt;
    return ProblemAnswer(401, "unauthorized", "Unauthorized", "unauthorized");
  };
  credentials.control = [](std::string_view token) -> std::expected<std::string, ProblemResponse> {
    if (token == "control") return std::string(kSomeTenant);
    return std::unexpected(ProblemAnswer(401, "invalid_control_token", "Unauthorized", "no"));
  };
  credentials.feedback = credentials.control;
  auto admit = FrontDoorAdmission(credentials);
  using Standing = http::Admission::Standing;
  struct Case {
    std::string method, path, field;
    Standing standing;
    std::string party;
  } cases[] = {
      {"GET", "/", "", Standing::kAnonymous, ""},
      {"GET", "/assets/index.js", "Authorization: Bearer operator", Standing::kOperator, ""},
      {"GET", "/v1/auth/login", "", Standing::kAnonymous, ""},
      {"GET", "/readyz", "", Standing::kRefused, ""},
      {"GET", "/readyz", "Authorization: Bearer operator", Standing::kOperator, ""},
      {"GET", "/v1/tenants", "Authorization: Bearer forged", Standing::kRefused, ""},
      {"GET", "/v1/tenants", "Authorization: Bearer operator", Standing::kOperator, ""},
      {"GET", "/v1/self/backups/" + std::string(kSomeTenant) + "/archive",
       "X-Vyr-Control-Token: control", Standing::kBounded, "tenant " + std::string(kSomeTenant)},
      {"GET", "/v1/self/backups", "X-Vyr-Control-Token: forged", Standing::kRefused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.field);
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    if (!c.field.empty()) {
      size_t colon = c.field.find(':');
      r.headers.Add(c.field.substr(0, colon), c.field.substr(colon + 2));
    }
    auto a = admit(r);
    EXPECT_EQ(a.standing, c.standing);
    EXPECT_EQ(a.party, c.party);
  }
}

}  // namespace
}  // namespace steerd::api
