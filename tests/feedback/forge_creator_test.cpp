// Filing reports on the fake forge: privacy first, the issue, then the
// screenshot.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "feedback/forgejo.h"
#include "support/feedback/form_body.h"
#include "support/forge/fake_issues.h"

namespace steerd::feedback {
namespace {

using steerd::testing::FakeIssues;

// Runs Forgejo::Create against a fake forge on a real base URL and checks both the returned
// receipt and the requests the fake recorded. A filing goes in a fixed order: read the repository
// to confirm it is private, post the issue, then upload the screenshot to that issue's number. A
// failure in either of the first two steps ends the filing with an error, while a failed upload
// only clears a flag in the receipt. Each test gets its own fake, so request counts start at zero.
class ForgejoCreatorTest : public ::testing::Test {
 protected:
  // The extra slashes and spaces in the defaults must be trimmed by the creator: the tests expect
  // the path /api/v1/repos/team/feedback and the header "token forge-token".
  Forgejo Creator(std::string repo = " /team/feedback/ ") {
    return Forgejo(
        forge::IssuesSettings{forge_.BaseURL() + "/", std::move(repo), " forge-token ", nullptr});
  }
  Report Sample(std::string screenshot = "") {
    // The markup, the trailing backtick and the invalid UTF-8 byte each have to be changed on the
    // way into the issue; the first test checks how.
    Report r;
    r.Category = "bug";
    r.Message = "Totals <b>wrong</b> & slow";
    r.UserAgent = "agent`";
    r.PageTitle = "bad \xFF byte";
    r.Screenshot = std::move(screenshot);
    return r;
  }

  FakeIssues forge_{"team", "feedback"};
  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
};

TEST_F(ForgejoCreatorTest, FilesTheIssueAndAttachesTheScreenshot) {
  const std::string shot = steerd::testing::Jpeg(70'000);
  auto receipt = Creator().Create(ctx_, Sample(shot));
  ASSERT_TRUE(receipt) << receipt.error().Message();
  EXPECT_EQ(receipt->IssueNumber, 42);
  EXPECT_TRUE(receipt->ScreenshotAttached);

  auto seen = forge_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/repos/team/feedback");
  EXPECT_EQ(seen[1].path, "/api/v1/repos/team/feedback/issues");
  EXPECT_EQ(seen[1].content_type, "application/json");
  // Markup characters travel escaped; keys in the order body, title.
  EXPECT_EQ(seen[1].body.find('<'), std::string::npos) << seen[1].body;
  EXPECT_TRUE(seen[1].body.starts_with("{\"body\":")) << seen[1].body;
  auto doc = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(doc["title"], "[Bug] Totals <b>wrong</b> & slow");
  // A value that ends in a backtick needs a fence of two backticks, padded with spaces.
  EXPECT_NE(doc["body"].get<std::string>().find("- Browser: `` agent` ``\n"), std::string::npos);
  // JSON text must be valid UTF-8, so the byte FF arrives as the replacement character.
  EXPECT_NE(doc["body"].get<std::string>().find("- Page title: `bad \uFFFD byte`\n"),
            std::string::npos);
  EXPECT_EQ(seen[2].path, "/api/v1/repos/team/feedback/issues/42/assets");
  EXPECT_TRUE(seen[2].content_type.starts_with("multipart/form-data; boundary="));
  EXPECT_NE(seen[2].body.find("name=\"attachment\"; filename=\"screenshot.jpg\""),
            std::string::npos);
  // The image travels as raw bytes, unencoded.
  EXPECT_NE(seen[2].body.find(shot), std::string::npos);
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "token forge-token");
}

TEST_F(ForgejoCreatorTest, PublicRepositoryIsNeverWrittenTo) {
  forge_.SetPrivate(false);
  auto receipt = Creator().Create(ctx_, Sample());
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().Message(), "refusing to send feedback to a public Forgejo repository");
  // The single request is the privacy check; no issue was posted.
  EXPECT_EQ(forge_.Requests().size(), 1u);
}

TEST_F(ForgejoCreatorTest, AttachmentFailureKeepsTheIssueAndNoScreenshotMeansNoUpload) {
  forge_.SetAssetStatus(507);
  auto kept = Creator().Create(ctx_, Sample(steerd::testing::Jpeg(100)));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_FALSE(kept->ScreenshotAttached);
  EXPECT_EQ(forge_.RequestsEndingWith("/assets").size(), 1u);

  auto plain = Creator().Create(ctx_, Sample());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ScreenshotAttached);
  // The fake counts requests across both filings, so a count still at one shows that the second
  // filing uploaded nothing.
  EXPECT_EQ(forge_.RequestsEndingWith("/assets").size(), 1u);
}

TEST_F(ForgejoCreatorTest, FailuresNameTheirStep) {
  forge_.SetIssueStatus(500);
  auto failed = Creator().Create(ctx_, Sample());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "create Forgejo issue: 500 Internal Server Error: {\"message\":\"no issues today\"}");

  // A destination is exactly two non-empty segments. The message differs from the 500 still set on
  // the fake, so these are refused before an issue is posted.
  for (const char* repo : {"", "team", "team/", "/feedback", "team/feedback/extra"}) {
    auto refused = Creator(repo).Create(ctx_, Sample());
    ASSERT_FALSE(refused) << repo;
    EXPECT_EQ(refused.error().Message(), "Forgejo feedback destination is not configured");
  }
  // Built directly because Creator fixes the token. The 401 comes from the first step, ahead of
  // the failing issue call.
  auto wrong_token =
      Forgejo(forge::IssuesSettings{forge_.BaseURL(), "team/feedback", "other", nullptr})
          .Create(ctx_, Sample());
  ASSERT_FALSE(wrong_token);
  EXPECT_TRUE(wrong_token.error().Message().starts_with(
      "verify private Forgejo repository: 401 Unauthorized: "))
      << wrong_token.error().Message();
}

}  // namespace
}  // namespace steerd::feedback
