// The audit log on a throwaway control database: who is recorded for
// operations run by signed-in operators, the command-line tool, development
// mode and start-up work; the listing's filters and paging; and the operator
// session secret kept in the settings table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "audit/audit.h"
#include "audit/db_store.h"
#include "auth/secret.h"
#include "auth/signed.h"
#include "core/id.h"
#include "core/log.h"
#include "db/queries.h"
#include "support/api/browser.h"
#include "support/auth/signin_fixture.h"
#include "support/pg/test_database.h"

namespace steerd::testing {
namespace {

// The tests share one database, and the first test expects an exact set of rows for this tenant.
// Another test that stored a row for it could break that count; the failing insert further down
// leaves none.
constexpr const char* kTenantId = "0190f5a2-7c3e-7a11-8b2c-0123456789ab";

// One migrated database serves the whole suite, as creating one per test would be slow. Rows stay
// between tests, so each test has to use targets or target types of its own.
class AuditDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testpg::TestDatabase::Create(testpg::kMigrated);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto pool = db_->Pool();
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    auto cipher = db::SecretCipher::FromSecret("audit-test-secret");
    ASSERT_TRUE(cipher) << cipher.error().Message();
    q_ = std::make_unique<db::Queries>(*pool_, *cipher);
  }
  // Releases in reverse order of creation: the queries use the pool, and the pool is connected to
  // the database.
  static void TearDownTestSuite() {
    q_.reset();
    pool_.reset();
    db_.reset();
  }

  static inline std::unique_ptr<testpg::TestDatabase> db_;
  static inline std::shared_ptr<dbx::Pool> pool_;
  static inline std::unique_ptr<db::Queries> q_;
  // A new fixture object is made for each test, so every test gets its own 60 seconds rather than
  // a share of one limit.
  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
};

// Operations that change a tenant and record it, and the audit listing.
class AuditedOps : public api::Operations {
 public:
  // Keeps a reference, so the store has to outlive this object.
  explicit AuditedOps(audit::AuditStore& store) : store_(store) {}

  // No tenant is looked up or changed: the answer is built from the request's id and fixed values,
  // and the same object serves as audit payload and as response. The actor is not passed on by
  // name; WriteAudit has only the request context to take it from.
  Result<api::SuspendTenantResponseObject> SuspendTenant(
      const api::RequestContext& ctx, api::SuspendTenantRequestObject request) override {
    api::SuspendTenant200JSONResponse tenant;
    tenant.id = request.tenant_id;
    tenant.slug = "acme";
    tenant.state = "suspended";
    // The row is written before the answer is given, so a failed write turns the call into an
    // internal problem instead of a success without a record.
    if (auto st =
            audit::WriteAudit(ctx, store_, "tenant.suspend", "tenant", request.tenant_id.ToString(),
                              audit::AuditPayload<api::Tenant>(tenant));
        !st) {
      return api::ProblemResponse{api::InternalProblem(st.error())};
    }
    return tenant;
  }

  Result<api::ListAuditResponseObject> ListAudit(const api::RequestContext& ctx,
                                                 api::ListAuditRequestObject request) override {
    return audit::ListAuditAnswer(ctx, store_, request);
  }

 private:
  audit::AuditStore& store_;
};

// Keeps the order and the repeats of the listing. A body without "items" gives an empty result,
// because the lookup then yields null, which has no elements; a body that is not JSON throws.
std::vector<std::string> Actors(const std::string& list_body) {
  std::vector<std::string> out;
  auto list = nlohmann::json::parse(list_body);
  for (const auto& item : list["items"]) {
    out.push_back(item["actor"].get<std::string>());
  }
  return out;
}

TEST_F(AuditDatabase, StateChangingCallsRecordWhoActed) {
  audit::QueriesAuditStore store(q_->audit);
  AuditedOps ops(store);
  FakeOidcProvider provider;
  SteerdUnderTest steerd(ops, "oidc", &provider, "alice");
  std::string suspend = steerd.Base() + "/v1/tenants/" + kTenantId + "/suspend";

  // A browser session from this site.
  Browser browser;
  // Signing in ends on the console page, and this browser then holds the session that the
  // following POST depends on.
  ASSERT_EQ(browser.Get(steerd.Base() + "/v1/auth/login")->body, "console");
  httpclient::Request post{"POST", suspend};
  // The request carries the server's own origin. The same session with a foreign origin is refused
  // further down.
  post.headers.Set("Origin", steerd.Base());
  auto by_alice = browser.Send(post);
  ASSERT_TRUE(by_alice);
  EXPECT_EQ(by_alice->status, 200) << by_alice->body;

  // A command-line token.
  std::string token = auth::SignSession(
      {"bob", "", "operator", UnixNow() + 600, std::string(auth::kSessionKindCli)},
      kTestSessionKey);
  // A separate client without the session of alice, so the bearer token alone decides who is
  // recorded.
  Browser tool;
  httpclient::Request by_token{"POST", suspend};
  by_token.headers.Set("Authorization", "Bearer " + token);
  EXPECT_EQ(tool.Send(by_token)->status, 200);

  // Refused calls record nothing.
  Browser nobody;
  EXPECT_EQ(nobody.Send({"POST", suspend})->status, 401);
  httpclient::Request cross{"POST", suspend};
  cross.headers.Set("Origin", "https://evil.test");
  // The session is still valid and was accepted above, so the 403 comes from the foreign origin
  // alone.
  EXPECT_EQ(browser.Send(cross)->status, 403);
  std::string viewer =
      auth::SignSession({"vera", "", "viewer", UnixNow() + 600, ""}, kTestSessionKey);
  httpclient::Request by_viewer{"POST", suspend};
  by_viewer.headers.Set("Authorization", "Bearer " + viewer);
  // The token is properly signed and has not expired; its role is what falls short.
  EXPECT_EQ(tool.Send(by_viewer)->status, 403);

  // Development mode, and work with no operator behind it.
  SteerdUnderTest dev(ops, "off", nullptr);
  // With sign-in off the call needs no credentials and is recorded as "dev".
  EXPECT_EQ(tool.Send({"POST", dev.Base() + "/v1/tenants/" + kTenantId + "/suspend"})->status, 200);
  // This context comes from no request and has no operator, so the row is recorded under "system".
  ASSERT_TRUE(audit::WriteAudit(api::RequestContext(ctx_), store, "tenant.create", "tenant",
                                kTenantId, std::nullopt));
  // Here the caller supplies the actor, and it is stored exactly as given.
  ASSERT_TRUE(audit::WriteAuditAs(api::RequestContext(ctx_), store, "tenant:acme asserts:jo",
                                  "backup.create", "tenant", kTenantId, R"({"actor":{}})"));

  auto listed = tool.Get(dev.Base() + "/v1/audit?targetType=tenant&targetId=" + kTenantId);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  std::vector<std::string> actors = Actors(listed->body);
  SCOPED_TRACE(listed->body);
  // A multiset ignores the order but counts repeats. A row written by the refused cross-site call
  // would show up as a second "alice", which a plain set would hide.
  std::multiset<std::string> got(actors.begin(), actors.end());
  EXPECT_EQ(
      got, (std::multiset<std::string>{"alice", "bob", "dev", "system", "tenant:acme asserts:jo"}));

  // The rows as listed: payload as JSON text or null.
  auto list = nlohmann::json::parse(listed->body);
  for (const auto& item : list["items"]) {
    if (item["actor"] == "system") {
      EXPECT_TRUE(item["payload"].is_null());
      EXPECT_EQ(item["action"], "tenant.create");
    }
    if (item["actor"] == "alice") {
      EXPECT_EQ(item["action"], "tenant.suspend");
      EXPECT_EQ(item["targetType"], "tenant");
      EXPECT_EQ(item["targetId"], kTenantId);
      ASSERT_TRUE(item["payload"].is_string());
      // The payload is a string holding JSON, so it has to be parsed a second time.
      auto payload = nlohmann::json::parse(item["payload"].get<std::string>());
      EXPECT_EQ(payload["state"], "suspended");
      EXPECT_TRUE(std::string(item["createdAt"]).ends_with("Z"));
    }
  }

  // ListAudit needs an operator.
  httpclient::Request list_as_viewer{"GET", steerd.Base() + "/v1/audit"};
  list_as_viewer.headers.Set("Authorization", "Bearer " + viewer);
  EXPECT_EQ(tool.Send(list_as_viewer)->status, 403);
}

TEST_F(AuditDatabase, ListingFiltersAndPagesWithoutRepeats) {
  audit::QueriesAuditStore store(q_->audit);
  api::RequestContext ctx(ctx_);
  // Fresh ids keep these rows apart from those of other tests; the paging below filters by type
  // only and relies on no other test writing "node" rows.
  std::string target = NewID();
  std::string other = NewID();
  // Many rows share a millisecond: paging must still neither repeat nor skip.
  constexpr int kRows = 130;
  // Every tenth row goes to the other target: i = 0, 10, up to 120 makes 13 rows, which leaves 117
  // for the first.
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(audit::WriteAudit(ctx, store, "node.probe", "node", i % 10 == 0 ? other : target,
                                  std::nullopt));
  }
  // One row with the same target id but another type, to tell the two filters apart.
  ASSERT_TRUE(audit::WriteAudit(ctx, store, "release.create", "release", target, std::nullopt));

  // The fields are given in the order limit, offset, target type, target id. If the answer is a
  // problem instead of a list, the get throws and ends the test.
  auto list = [&](api::ListAuditParams p) {
    auto answer = audit::ListAuditAnswer(ctx, store, {p});
    EXPECT_TRUE(std::holds_alternative<api::ListAudit200JSONResponse>(answer));
    return std::get<api::ListAudit200JSONResponse>(answer).items;
  };

  std::set<std::string> seen;
  int pages = 0;
  int64_t last_seen_ms = INT64_MAX;
  // The step equals the page size of 7, so a row seen twice or missed is a fault of the ordering.
  // The first empty page ends the loop.
  for (int32_t offset = 0;; offset += 7) {
    auto page = list({7, offset, "node", std::nullopt});
    if (page.empty()) break;
    ++pages;
    for (const auto& e : page) {
      EXPECT_TRUE(seen.insert(e.id.ToString()).second) << "repeated " << e.id.ToString();
      int64_t ms = e.created_at.unix_seconds * 1000 + e.created_at.nanos / 1'000'000;
      // Equal times are allowed, since rows may share a millisecond.
      EXPECT_LE(ms, last_seen_ms) << "newest first";
      last_seen_ms = ms;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
  // Rounds up: 130 rows make 18 full pages and one of 4, so 19, and (130 + 6) / 7 gives 19.
  EXPECT_EQ(pages, (kRows + 6) / 7);

  // Without a limit a page holds 50 rows. A limit of 0 gives the same, and a negative offset is
  // accepted rather than refused.
  EXPECT_EQ(list({std::nullopt, std::nullopt, "node", target}).size(), 50u);
  EXPECT_EQ(list({0, -5, "node", target}).size(), 50u);
  EXPECT_EQ(list({1000, std::nullopt, "node", target}).size(), 117u);
  EXPECT_EQ(list({1000, std::nullopt, "node", other}).size(), 13u);
  // Without a type the release row joins in: 117 + 1.
  EXPECT_EQ(list({1000, std::nullopt, std::nullopt, target}).size(), 118u);
  // An empty target id means no filter, so both targets count: 117 + 13.
  EXPECT_EQ(list({1000, std::nullopt, "node", ""}).size(), 130u);
  EXPECT_TRUE(list({10, std::nullopt, "release", other}).empty());
}

TEST_F(AuditDatabase, AFailedInsertIsReturned) {
  audit::QueriesAuditStore store(q_->audit);
  Context cancelled = Context::WithCancel(Context::Background());
  // Cancelled before use, so the database call fails without the database having to be broken.
  cancelled.Cancel();
  EXPECT_FALSE(audit::WriteAudit(api::RequestContext(cancelled), store, "tenant.update", "tenant",
                                 kTenantId, std::nullopt));
  auto answer = audit::ListAuditAnswer(api::RequestContext(cancelled), store, {});
  ASSERT_TRUE(std::holds_alternative<api::ProblemResponse>(answer));
  EXPECT_EQ(std::get<api::ProblemResponse>(answer).problem.status, 500);
}

TEST_F(AuditDatabase, SessionSecretFirstWriteWins) {
  // A fresh database per test keeps the settings row its own.
  auto db = testpg::TestDatabase::Create(testpg::kMigrated);
  ASSERT_TRUE(db) << db.error().Message();
  auto pool = (*db)->Pool();
  ASSERT_TRUE(pool);
  auto cipher = db::SecretCipher::FromSecret("audit-test-secret");
  db::Queries q(**pool, *cipher);

  // Blanks and the line break around the configured secret are dropped before it is stored, which
  // is why the plain form in the next call counts as the same secret.
  auto first = auth::LoadOrCreateControlSessionSecret(ctx_, q.settings, "  configured secret \n");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "configured secret");
  auto same = auth::LoadOrCreateControlSessionSecret(ctx_, q.settings, "configured secret");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "configured secret");
  // Sealed at rest.
  auto raw = (*pool)->QueryRowContext(ctx_, "SELECT value FROM control_setting WHERE key = $1",
                                      dbx::Args(std::string("auth.sessionSecret")));
  ASSERT_TRUE(raw) << raw.error().Message();
  std::string stored;
  // Reads the column with plain SQL, past the settings queries and their cipher, so this is the
  // value as it lies in the table.
  ASSERT_TRUE(raw->Scan(stored));
  EXPECT_TRUE(db::SecretCipher::IsSealed(stored)) << stored;

  config::Auth section;
  section.mode = "oidc";
  section.client_id = "steerd";
  section.client_secret = "cs";
  section.redirect_url = "https://cp.test/v1/auth/callback";
  section.operator_allow = "alice";
  // Left empty so that the secret has to come from the settings table through the function passed
  // to ResolveAuthConfig.
  section.session_secret = "";
  auto cfg = auth::ResolveAuthConfig(ctx_, section, auth::SessionSecretFromSettings(q.settings));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->session_secret, "configured secret");

  // A configured secret that differs replaces the stored one (a rotation),
  // saying so once; an empty one keeps what is stored.
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto rotated = auth::LoadOrCreateControlSessionSecret(ctx_, q.settings, "a rotated secret");
  // The sink is reset before any fatal assertion: it refers to the local vector, and an early
  // return would leave it pointing at a destroyed object.
  SetLogSink({});
  ASSERT_TRUE(rotated) << rotated.error().Message();
  EXPECT_EQ(*rotated, "a rotated secret");
  // The count catches both a silent replacement and a repeated message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("replaces it"), std::string::npos) << lines[0];
  auto kept = auth::LoadOrCreateControlSessionSecret(ctx_, q.settings, "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "a rotated secret");

  // With nothing configured, 32 random bytes.
  auto fresh_db = testpg::TestDatabase::Create(testpg::kMigrated);
  ASSERT_TRUE(fresh_db);
  auto fresh_pool = (*fresh_db)->Pool();
  db::Queries fresh(**fresh_pool, *cipher);
  // A secret of blanks counts as not configured, and this database has none stored, so a new one
  // has to be generated.
  auto random = auth::LoadOrCreateControlSessionSecret(ctx_, fresh.settings, "  ");
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 32u);
}

}  // namespace
}  // namespace steerd::testing
