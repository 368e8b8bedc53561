/*
 * Checks how answers of the administration API turn into results or errors, first by decoding bare
 * status and body pairs, then through a Client pointed at a FakeOpenAIAdmin. A test prepares
 * projects or faults on the fake, makes a call, and compares both the returned value and the
 * requests the fake recorded. The fixture swaps the client's sleep for one that notes each wait
 * and returns at once, so the retry schedule can be compared as plain numbers.
 */
#include "openai/client.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/openai/fake_admin.h"

namespace steerd::openai {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdminFault;
using testing::FakeOpenAIAdmin;

TEST(DecodeAPIError, MessageFromWhateverTheBodyHolds) {
  // 6 + 600 + 7 = 613 bytes, long enough to be cut to 500 and given the trailing dots.
  std::string html = "<html>" + std::string(600, 'x') + "</html>";
  // The cut at 500 bytes would fall inside the 250th é.
  std::string accents = "x", kept = "x";
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  // 1 + 249 * 2 = 499 bytes. A 250th é would end at byte 501, so the decoder has to back off to
  // 499 rather than leave half a character.
  for (int i = 0; i < 249; ++i) kept += "\xC3\xA9";
  struct Case {
    int status;
    std::string body;
    APIError want;
  } cases[] = {
      {400, R"({"error":"plain words"})", {400, "", "", "plain words"}},
      {404,
       R"({"error":{"message":"No such project","type":"invalid_request_error","code":"nf"}})",
       {404, "invalid_request_error", "nf", "No such project"}},
      {500, html, {500, "", "", html.substr(0, 500) + "..."}},
      {500, accents, {500, "", "", kept + "..."}},
      {500, "a\xFF", {500, "", "", "a\xEF\xBF\xBD"}},
      {502, "", {502, "", "", "502 Bad Gateway"}},
      {503, "  \n ", {503, "", "", "503 Service Unavailable"}},
      {418, "  short text \n", {418, "", "", "short text"}},
      {400, R"({"error":{"message":""}})", {400, "", "", R"({"error":{"message":""}})"}},
  };
  for (const auto& c : cases) {
    APIError got = DecodeAPIError(c.status, c.body);
    EXPECT_EQ(got.StatusCode, c.want.StatusCode);
    EXPECT_EQ(got.Type, c.want.Type) << c.body;
    EXPECT_EQ(got.Code, c.want.Code) << c.body;
    EXPECT_EQ(got.Message, c.want.Message) << c.body;
  }
  // The status shows twice because an empty body makes the status line itself the message, and
  // Text() puts the number in front of any message.
  EXPECT_EQ(DecodeAPIError(404, "").Text(), "openai: 404: 404 Not Found");
}

TEST(DecodeAPIError, MissingManagementScopeGetsAHint) {
  auto scope = DecodeAPIError(
      403, R"({"error":{"message":"Missing scopes: api.management.read","type":"x"}})");
  // The API's own message stays whole and the hint follows it in parentheses.
  EXPECT_TRUE(scope.Text().starts_with("openai: 403: Missing scopes: api.management.read ("))
      << scope.Text();
  EXPECT_NE(scope.Text().find("organisation admin key"), std::string::npos);
  // Each pair lacks one of the two conditions: a 403 that names no scope, and a scope message
  // under a status other than 403. Neither body has a parenthesis, so finding one would mean a
  // hint was added.
  for (auto [status, body] : {std::pair{403, R"({"error":"Forbidden"})"},
                              std::pair{401, R"({"error":"Missing scopes: api.management"})"}}) {
    EXPECT_EQ(DecodeAPIError(status, body).Text().find('('), std::string::npos) << body;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // An empty base_url selects the fixture's own fake. The returned client keeps a pointer to the
  // fixture through Sleep, so it must not outlive the test.
  Client Make(std::string base_url = "") {
    Client::Options o;
    o.AdminKey = "sk-admin-test";
    o.BaseURL = base_url.empty() ? fake_.base_url() : base_url;
    // True tells the client to go on with the next attempt, false to give up. No time passes here.
    o.Sleep = [this](const Context& ctx, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return !ctx.Done();
    };
    return Client(o);
  }

  FakeOpenAIAdmin fake_;
  std::vector<std::chrono::milliseconds> waits_;
  // The 20 seconds run from the fixture's construction and cover the whole test, not each call.
  Context ctx_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
};

TEST_F(ClientTest, RetriesOnlyTransientAnswersOfRepeatableCalls) {
  using Waits = std::vector<std::chrono::milliseconds>;
  struct Case {
    std::string name;
    FakeAdminFault fault;
    std::function<bool(Client&)> call;  // true when the call succeeded
    bool succeeds;
    // Counts the first attempt too, so it is one more than the number of waits.
    size_t requests;
    Waits waits;
  };
  // True for a lookup that finds nothing as well; only an error makes it false.
  auto list = [this](Client& c) { return c.FindProjectByName(ctx_, "p").has_value(); };
  auto create_account = [this](Client& c) {
    return c.CreateServiceAccount(ctx_, "proj_1", "a").has_value();
  };
  // The last number of a fault is how many requests it answers. A call gets at most three
  // attempts, with waits of 250 and 500 ms between them, so 2 faults are outlasted and 5 are not.
  std::vector<Case> cases = {
      {"500 twice, then the answer",
       {"GET", "/v1/organization/projects?", 500, "", 2},
       list,
       true,
       3,
       Waits{250ms, 500ms}},
      {"500 every time",
       {"GET", "/v1/organization/projects?", 500, "", 5},
       list,
       false,
       3,
       Waits{250ms, 500ms}},
      {"429 once", {"GET", "/v1/organization/projects?", 429, "", 1}, list, true, 2, Waits{250ms}},
      {"400 never repeated",
       {"GET", "/v1/organization/projects?", 400, "", 5},
       list,
       false,
       1,
       Waits{}},
      {"account creation never repeated",
       {"POST", "/v1/organization/projects/proj_1/service_accounts", 500, "", 5},
       create_account,
       false,
       1,
       Waits{}},
  };
  for (auto& c : cases) {
    // A new fake for each case, so that unused faults and recorded requests do not leak into the
    // next one.
    FakeOpenAIAdmin fake;
    std::string id = fake.AddProject("p");
    // The account creation case has this ID written into both its fault and its call; with another
    // ID the fault would not match.
    ASSERT_EQ(id, "proj_1");
    fake.AddFault(c.fault);
    waits_.clear();
    Client client = Make(fake.base_url());
    bool ok = c.call(client);
    EXPECT_EQ(ok, c.succeeds) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
    EXPECT_EQ(waits_, c.waits) << c.name;
  }
}

TEST_F(ClientTest, TransportFailureIsNotRepeated) {
  FakeOpenAIAdmin* gone = new FakeOpenAIAdmin();
  std::string url = gone->base_url();
  delete gone;  // nothing listens there any more
  Client client = Make(url);
  auto r = client.FindProjectByName(ctx_, "p");
  ASSERT_FALSE(r);
  // No HTTP answer arrived, so there is no decoded API error, just the transport's text after the
  // method and target.
  EXPECT_FALSE(r.error().api);
  EXPECT_TRUE(r.error().error.Message().starts_with(
      "openai: GET /v1/organization/projects?limit=100&include_archived=false: "))
      << r.error().error.Message();
  // The same lookup is repeated after a 500, so it is the missing answer that rules out a retry
  // here.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, AContextEndingDuringAWaitEndsTheCall) {
  fake_.AddFault({"GET", "/v1/organization/projects?", 503, "", 5});
  Client::Options o;
  o.AdminKey = "sk-admin-test";
  o.BaseURL = fake_.base_url();
  Context ctx = Context::WithCancel(Context::Background());
  // The context itself is not cancelled. The false result alone has to end the call, which
  // Make()'s Sleep could not show.
  o.Sleep = [](const Context&, std::chrono::milliseconds) { return false; };
  auto r = Client(o).FindProjectByName(ctx, "p");
  ASSERT_FALSE(r);
  // The first 503 leads to a wait, the wait reports the end, and the other four faults stay
  // unused.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(ClientTest, SendsKeyAndContentHeaders) {
  Client client = Make();
  auto project = client.CreateProject(ctx_, "vyr-prod-acme");
  ASSERT_TRUE(project) << project.error().error.Message();
  // Finding no such project is still a success, which is enough to get a request without a body
  // recorded.
  ASSERT_TRUE(client.FindProjectByName(ctx_, "x"));
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.authorization, "Bearer sk-admin-test");
    EXPECT_EQ(r.accept, "application/json");
  }
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"name":"vyr-prod-acme"})");
  EXPECT_EQ(reqs[1].content_type, "");

  Client::Options wrong;
  wrong.AdminKey = "sk-other";
  wrong.BaseURL = fake_.base_url();
  auto refused = Client(wrong).CreateProject(ctx_, "x");
  ASSERT_FALSE(refused);
  // The error carries the decoded answer in api and the readable text in error.
  EXPECT_EQ(refused.error().api->StatusCode, 401);
  EXPECT_EQ(refused.error().error.Message(), "openai: 401: Incorrect API key provided");
}

TEST_F(ClientTest, FindsProjectsOnLaterPagesAndNeverArchivedOnes) {
  // Pages hold 2 although the client asks for 100. The archived proj_1 is not listed, so the pages
  // are proj_2 and 3, proj_4 and 5, then proj_6 and 7. That gives three requests, with the cursors
  // proj_3 and proj_5.
  fake_.SetPageSize(2);
  fake_.AddProject("vyr-prod-acme", /*archived=*/true);
  for (int i = 0; i < 4; ++i) fake_.AddProject("other-" + std::to_string(i));
  std::string want = fake_.AddProject("vyr-prod-acme");
  fake_.AddProject("vyr-prod-acme");  // a later namesake is not the first
  Client client = Make();
  auto found = client.FindProjectByName(ctx_, "vyr-prod-acme");
  ASSERT_TRUE(found) << found.error().error.Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, want);
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target,
            "/v1/organization/projects?limit=100&include_archived=false&after=proj_3");
  EXPECT_EQ(reqs[2].target,
            "/v1/organization/projects?limit=100&include_archived=false&after=proj_5");

  // Names match by exact case. The outer value says the lookup worked, the inner one that nothing
  // was found.
  auto none = client.FindProjectByName(ctx_, "VYR-PROD-ACME");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Listed items are copied out of their page one level at a time; a page
// nested 200 KB deep is refused before that.
TEST_F(ClientTest, APageNestedPastTheBoundIsRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fake_.AddFault({.method = "GET",
                  .target_prefix = "/v1/organization/projects",
                  .status = 200,
                  .body = R"({"data":[{"name":"vyr-prod-acme","x":)" + deep + "}]}"});
  // The item has the wanted name, so a client that skipped the depth check would return it as
  // found.
  auto found = Make().FindProjectByName(ctx_, "vyr-prod-acme");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().error.Message(),
            "openai: decode response: nested deeper than 128 levels");
}

TEST_F(ClientTest, IDsStayOnePathSegment) {
  Client client = Make();
  // Unescaped, the slashes would add path segments and the question mark would start a query. The
  // dots stay as they are, harmless once the slashes around them are %2F.
  auto r = client.DeleteServiceAccount(ctx_, "proj/../x", "a b?c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].target,
            "/v1/organization/projects/proj%2F..%2Fx/service_accounts/a%20b%3Fc");
}

TEST_F(ClientTest, ServiceAccountLifecycle) {
  Client client = Make();
  std::string project = fake_.AddProject("p");
  auto sa = client.CreateServiceAccount(ctx_, project, "vyr-acme");
  ASSERT_TRUE(sa) << sa.error().error.Message();
  EXPECT_EQ(sa->Name, "vyr-acme");
  EXPECT_EQ(sa->Key, fake_.minted_keys().at(0));
  auto found = client.FindServiceAccountByName(ctx_, project, "vyr-acme");
  // Both layers need checking: the call may fail, or succeed and find nothing.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, sa->ID);
  ASSERT_TRUE(client.DeleteServiceAccount(ctx_, project, sa->ID));
  EXPECT_TRUE(fake_.accounts(project).empty());
  ASSERT_TRUE(client.ArchiveProject(ctx_, project));
  EXPECT_TRUE(fake_.projects().at(0).archived);
}

}  // namespace
}  // namespace steerd::openai
