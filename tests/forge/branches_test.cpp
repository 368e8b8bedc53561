// The forge branch listing against a fake forge on loopback.

#include "forge/branches.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/forge/fake_branches.h"

namespace steerd::forge {
namespace {

using ::testing::ElementsAre;

// Each call starts a new 30 second limit, so a listing that hangs fails its test instead of
// blocking the run.
Context Ctx() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(30)); }

// Padding to five digits keeps the names equally long, so their text order is their numeric order.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fmt::format("b{:05}", i));
  return out;
}

TEST(ForgejoBranches, ListsEveryPageInTheForgesOrder) {
  testing::FakeBranches forge("own", "repo", "tok");
  std::vector<std::string> names = Numbered(100);
  // This makes 103 entries: two full pages of 50 and a third of 3, whose shortness ends the
  // listing without a fourth request. The blank name is dropped, leaving 102.
  names.insert(names.begin(), {"  spaced  ", "", "main"});
  forge.SetBranches(names);
  // The stray blanks and slashes must all be trimmed, or the request paths and the authorization
  // value below would differ.
  Forgejo f{
      .base_url = " " + forge.base_url() + "// ", .repository = "/own/repo/", .token = " tok "};
  auto got = f.ListBranches(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 102u);
  EXPECT_EQ((*got)[0], "spaced");
  EXPECT_EQ((*got)[1], "main");
  EXPECT_EQ(got->back(), "b00099");
  EXPECT_THAT(forge.requests(), ElementsAre("/repos/own/repo/branches?limit=50&page=1",
                                            "/repos/own/repo/branches?limit=50&page=2",
                                            "/repos/own/repo/branches?limit=50&page=3"));
  EXPECT_THAT(forge.authorizations(), ::testing::Each(std::string("token tok")));
}

TEST(ForgejoBranches, StopsAfterTwoHundredFullPages) {
  testing::FakeBranches forge("own", "repo");
  Forgejo f{.base_url = forge.base_url(), .repository = "own/repo"};
  // 200 pages of 50 hold 10000 names. With 9999 the last page has 49 entries, and that short page
  // proves the list complete.
  forge.SetBranches(Numbered(9999));
  auto got = f.ListBranches(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 9999u);
  EXPECT_EQ(forge.authorizations().front(), "");  // no token, no credentials

  // One more name fills page 200, so nothing shows that the list ends there. It is refused rather
  // than returned possibly cut short, and page 201 is not requested.
  forge.SetBranches(Numbered(10000));
  got = f.ListBranches(Ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "list forgejo branches: more than 200 pages");
  EXPECT_EQ(forge.requests().back(), "/repos/own/repo/branches?limit=50&page=200");
}

TEST(ForgejoBranches, FailuresNameWhatWentWrong) {
  testing::FakeBranches forge("own", "repo");
  Forgejo f{.base_url = forge.base_url(), .repository = "own/repo"};
  // The body is 5002 characters long. It is cut to 4096 first and trimmed afterwards, so the two
  // leading blanks cost two of the kept characters and 4094 remain.
  forge.FailNext(1, 404, "  " + std::string(5000, 'x'));
  auto got = f.ListBranches(Ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "list forgejo branches: 404 Not Found: " + std::string(4094, 'x'));

  // A success status is not enough: the body is valid JSON here but an object, and must not pass
  // for an empty list.
  forge.FailNext(1, 200, "{\"not\":\"a list\"}");
  got = f.ListBranches(Ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "decode forgejo branches: answer is not a JSON array");

  struct Case {
    std::string base, repo, token, want;
  };
  // A base URL of only blanks and slashes counts as not configured. The repository needs exactly
  // two non-blank parts, and the message quotes it as given, before trimming.
  for (const Case& c : std::vector<Case>{
           {" / ", "own/repo", "", "forgejo API URL is not configured"},
           {forge.base_url(), "own/a/b", "",
            "forgejo repository must be owner/name, got \"own/a/b\""},
           {forge.base_url(), "own", "", "forgejo repository must be owner/name, got \"own\""},
           {forge.base_url(), " /repo", "",
            "forgejo repository must be owner/name, got \" /repo\""},
           // A token never travels in the clear to another host.
           {"http://forge.example.test/api/v1", "own/repo", "tok",
            "forge token is sent only over https, not to http://forge.example.test:80"},
       }) {
    SCOPED_TRACE(c.repo + " " + c.base);
    auto r =
        Forgejo{.base_url = c.base, .repository = c.repo, .token = c.token}.ListBranches(Ctx());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace steerd::forge
