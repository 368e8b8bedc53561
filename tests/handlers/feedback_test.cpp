// Feedback relayed through the front door to the fake forge on loopback:
// the token, the tenant, the form and the per-tenant hour of reports.

#include "token/feedback.h"

#include <gtest/gtest.h>

#include "feedback/forgejo.h"
#include "fixture.h"
#include "support/feedback/form_body.h"
#include "support/forge/fake_issues.h"

namespace steerd::handlers::testing {
namespace {

using steerd::testing::FakeIssues;
using steerd::testing::FormBody;

// Posts multipart reports over HTTP to a Server behind its front door and checks both the reply
// and what reached the fake forge. The same key signs the tokens in Token and is given to the
// Server in Make, so a genuine token needs both to agree. Every test gets its own tenant and fake
// forge, so the hourly count and the request log start empty. In each test the Server is declared
// before the Steerd that refers to it, and so outlives it.
constexpr std::string_view kFeedbackKey = "feedback key of the tests, 32 b.";

class FeedbackIntakeTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    // Stops here when the base setup left no pool, before MakeTenant needs the database.
    ASSERT_NE(pool_, nullptr) << "the suite has no test database";
    // Offset 24 of a 36-character UUID starts its last group, so the name ends in 12 fresh
    // characters and does not clash with tenants of earlier tests.
    tenant_ = MakeTenant("fb-" + NewID().substr(24), [](auto& p) {
      p.DisplayName = "Acme Corp";
      p.State = "active";
    });
  }

  // Without a creator the secret is still set, so a refusal then comes from the absent creator and
  // not from an absent key.
  std::unique_ptr<Server> Make(bool with_creator) {
    Hooks hooks;
    hooks.FeedbackSecret = std::string(kFeedbackKey);
    if (with_creator) {
      hooks.FeedbackCreator = std::make_shared<feedback::Forgejo>(
          forge::IssuesSettings{forge_.BaseURL(), "team/feedback", "forge-token", nullptr});
    }
    return std::make_unique<Server>(pool_, Q(), Settings{}, hooks);
  }

  // Sends the token in the intake's own header, where Caller would send a bearer token. If the
  // request itself fails, the returned answer has status 0, so the status checks of the tests fail
  // as well.
  Caller::Answer Post(const Steerd& steerd, const std::string& token, const std::string& body) {
    httpclient::Request r;
    r.method = "POST";
    r.url = steerd.Base() + "/v1/feedback/intake";
    r.headers.Add("X-Vyr-Feedback-Token", token);
    r.headers.Add("Content-Type", FormBody::ContentType());
    r.body = body;
    auto resp = client_.Do(ctx_, r);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    // With exceptions turned off, a reply that is not JSON gives a discarded value, and the raw
    // text stays available for the failure message.
    return {resp->status, nlohmann::json::parse(resp->body, nullptr, false), resp->body,
            resp->headers};
  }

  std::string Token() const { return token::feedback::Token(kFeedbackKey, tenant_.ID); }

  // The message is padded with spaces and spans two lines, so the tests can see the trimming and
  // the title taken from the first line. An empty screenshot leaves the file part out altogether.
  static std::string Report(std::string_view screenshot = "") {
    FormBody f;
    f.Field("category", "bug").Field("message", "  Export fails\nwith a 500  ");
    f.Field("reporterEmail", "ana@example.test").Field("pagePath", "/exports");
    if (!screenshot.empty()) f.File("screenshot", screenshot);
    return f.Text();
  }

  FakeIssues forge_{"team", "feedback"};
  FakeOidcProvider provider_;
  httpclient::Client client_;
  db::Tenant tenant_;
};

TEST_F(FeedbackIntakeTest, ReportWithScreenshotBecomesAnIssueWithItsAttachment) {
  // The desired and actual images differ, so the issue shows which one is reported: it must be the
  // running one.
  Exec(
      "INSERT INTO tenant_deployment (id, tenant_id, desired_image, actual_image, release_channel, "
      "rollout_ring, desired_state, actual_state, created_at, updated_at) VALUES ($1, $2, "
      "'img:desired', 'img:running', 'stable', 'main', 'running', 'running', 1, 1)",
      dbx::Args(NewID(), tenant_.ID));
  auto server = Make(true);
  Steerd steerd(*server, provider_);
  auto a = Post(steerd, Token(), Report(steerd::testing::Jpeg(200'000)));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["issueNumber"], 42);
  EXPECT_EQ(a.body["screenshotAttached"], true);

  // Uploads end in /assets, so this suffix picks out only the requests that create issues.
  auto issues = forge_.RequestsEndingWith("/issues");
  ASSERT_EQ(issues.size(), 1u);
  auto doc = nlohmann::json::parse(issues[0].body);
  EXPECT_EQ(doc["title"], "[Bug] Export fails");
  const std::string body = doc["body"];
  EXPECT_NE(body.find("- Workspace: `Acme Corp (" + tenant_.Slug + ")`\n"), std::string::npos);
  EXPECT_NE(body.find("- Deployed image: `img:running`\n"), std::string::npos);
  EXPECT_NE(body.find("## Message\n\nExport fails\nwith a 500\n"), std::string::npos);
  EXPECT_EQ(forge_.RequestsEndingWith("/issues/42/assets").size(), 1u);
}

TEST_F(FeedbackIntakeTest, EleventhReportWithinTheHourIsRefused) {
  forge_.SetIssueStatus(503);
  auto server = Make(true);
  Steerd steerd(*server, provider_);
  // Refusals of the form take no slot; failed deliveries do.
  auto bad =
      Post(steerd, Token(), FormBody().Field("category", " bug").Field("message", "x").Text());
  // The leading space is enough for a refusal: the category is matched as sent, whereas the
  // message is trimmed.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "category must be bug, feature_request, or feedback");
  // A single space trims to nothing and so falls below the minimum of 1 character.
  auto blank =
      Post(steerd, Token(), FormBody().Field("category", "bug").Field("message", " ").Text());
  EXPECT_EQ(blank.body["detail"], "message must contain between 1 and 10000 characters");
  auto failed = Post(steerd, Token(), Report());
  // The forge's 503 reaches the reporter as a 502 with a general detail.
  EXPECT_EQ(failed.status, 502) << failed.text;
  EXPECT_EQ(failed.body["code"], "feedback_delivery_failed");
  EXPECT_EQ(failed.body["detail"], "the private issue tracker is temporarily unavailable");

  forge_.SetIssueStatus(201);
  // The failed delivery took the first slot, so these nine bring the hour to 10 and the next
  // report is the eleventh.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Post(steerd, Token(), Report()).status, 200) << i;
  auto limited = Post(steerd, Token(), Report());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["code"], "feedback_rate_limited");
  EXPECT_EQ(limited.body["title"], "Too many requests");
  // One failed and nine delivered make 10: the 503 was not tried again, and the limited report
  // never reached the forge.
  EXPECT_EQ(forge_.RequestsEndingWith("/issues").size(), 10u);
}

TEST_F(FeedbackIntakeTest, PublicRepositoryIsRefused) {
  forge_.SetPrivate(false);
  auto server = Make(true);
  Steerd steerd(*server, provider_);
  auto a = Post(steerd, Token(), Report(steerd::testing::Jpeg(1000)));
  EXPECT_EQ(a.status, 502) << a.text;
  // Only creating issues and uploading files are ruled out here; a lookup of the repository may
  // still reach the forge.
  EXPECT_TRUE(forge_.RequestsEndingWith("/issues").empty());
  EXPECT_TRUE(forge_.RequestsEndingWith("/assets").empty());
}

TEST_F(FeedbackIntakeTest, BodyPastTheIntakeLimitIsTooLarge) {
  auto server = Make(true);
  Steerd steerd(*server, provider_);
  auto a = Post(steerd, Token(),
                FormBody()
                    .Field("category", "bug")
                    .Field("message", "big")
                    .File("screenshot", steerd::testing::Jpeg(5'400'000))
                    .Text());
  EXPECT_EQ(a.status, 413) << a.text;
  EXPECT_EQ(a.body["code"], "feedback_too_large");
  // The size is refused before the forge is contacted at all.
  EXPECT_TRUE(forge_.Requests().empty());
}

TEST_F(FeedbackIntakeTest, TokenAndTenantAreCheckedFirst) {
  auto off = Make(false);
  Steerd without(*off, provider_);
  auto disabled = Post(without, Token(), Report());
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(disabled.body["code"], "invalid_feedback_token");
  EXPECT_EQ(disabled.body["detail"], "invalid feedback capability");

  auto server = Make(true);
  Steerd steerd(*server, provider_);
  // One extra character spoils an otherwise genuine token; the next line uses the right tenant
  // with the wrong key.
  EXPECT_EQ(Post(steerd, Token() + "x", Report()).status, 401);
  EXPECT_EQ(Post(steerd, token::feedback::Token("another key", tenant_.ID), Report()).status, 401);
  // A genuine token of a tenant that no longer exists.
  EXPECT_EQ(Post(steerd, token::feedback::Token(kFeedbackKey, NewID()), Report()).status, 401);
  EXPECT_TRUE(forge_.Requests().empty());
}

}  // namespace
}  // namespace steerd::handlers::testing
