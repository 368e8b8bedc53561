// The comparison engine against two stand-in tenant daemons serving fixture
// trees that agree or differ on purpose.
#include "backup/drill/compare.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "httpclient/client.h"
#include "support/backup/standin_daemon.h"
#include "support/runtime/temp_dir.h"
#include "token/service.h"

namespace steerd::backup::drill {
namespace {

using steerd::testing::StandinDaemon;
using steerd::testing::TempDir;
using steerd::testing::WriteFixture;
using steerd::testing::WriteSmallTenant;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 40 roots, each one unit when nothing is full; the small tenant's two
// contacts add four dependents each.
constexpr int64_t kRoots = 40;
// Worked out, that is 40 + 2 * 4 = 48. The cases that change a fixture subtract from it: a renamed
// contact touches its list and its own answer, so 48 - 2 = 46 stay equal.
constexpr int64_t kTenantUnits = kRoots + 8;

// The directories are declared before the daemons, so destruction in reverse order takes down both
// daemons first and only then the trees they serve.
struct Pair {
  TempDir live_dir, restored_dir;
  std::unique_ptr<StandinDaemon> live, restored;

  // Returns void because ASSERT_TRUE needs that. The members are assigned only once both daemons
  // have started, so they are set together or not at all. The tests here write their fixtures
  // before calling this.
  void Start(std::vector<std::string> live_flags = {}, std::vector<std::string> restored_flags = {},
             std::vector<std::string> restored_env = {}) {
    auto l = StandinDaemon::Start(live_dir.path(), live_flags);
    ASSERT_TRUE(l) << l.error().Message();
    auto r = StandinDaemon::Start(restored_dir.path(), restored_flags, restored_env);
    ASSERT_TRUE(r) << r.error().Message();
    live = std::move(*l);
    restored = std::move(*r);
  }
  // Start must have succeeded, since the endpoint is read from the running daemon. The last field
  // is the side's name, which the comparison puts in front of its errors, as in "restored
  // /v1/admin/erasures: ".
  Target LiveTarget(std::string bearer = "") const {
    return {live->endpoint(), std::move(bearer), "live"};
  }
  Target RestoredTarget(std::string bearer = "") const {
    return {restored->endpoint(), std::move(bearer), "restored"};
  }
};

// The function hands back the same allowance on each call and ignores the context. It captures by
// value, so the returned Comparer does not depend on the argument's lifetime.
Comparer WithAllowance(Allowance allowance) {
  Comparer c;
  c.allowance = std::make_shared<AllowanceFunc>(
      [allowance](const Context&) -> Result<Allowance> { return allowance; });
  return c;
}

TEST(DrillCompareTest, SortsEveryAnswerOfTwoDaemons) {
  const auto dump = std::chrono::system_clock::now() - std::chrono::hours(1);
  // One changed row has to be written in two places, the list and the contact's own answer,
  // because the two are compared as separate units.
  auto rename_c2 = [](const std::string& d) {
    WriteFixture(d, "/v1/contacts",
                 R"({"items":[{"id":"c1","name":"Ann"},{"id":"c2","name":"B"}],"total":2})");
    WriteFixture(d, "/v1/contacts/c2", R"({"id":"c2","name":"B"})");
  };
  // In each row equal + discounted + the number of unexplained lines gives the 48 units: the
  // changed table, for one, has 46 + 1 + 1. A new row must keep that sum, because the loop expects
  // the same total for all of them.
  struct Case {
    std::string name;
    std::function<void(const std::string& restored)> change;
    Allowance allowance;
    bool green;
    int64_t equal, discounted, served;
    std::vector<std::string> unexplained;
  } cases[] = {
      {"equal", [](const std::string&) {}, {}, true, kTenantUnits, 0, 6, {}},
      {"discounted by a changed row",
       rename_c2,
       Allowance{{}, {"c2"}, dump},
       true,
       kTenantUnits - 2,
       2,
       6,
       {}},
      {"unexplained",
       rename_c2,
       Allowance{{}, {"c1"}, dump},
       false,
       kTenantUnits - 2,
       0,
       6,
       {"GET /v1/contacts: 1 unexplained item diffs (c2)",
        "GET /v1/contacts/{id} c2: payloads differ"}},
      {"binary",
       [](const std::string& d) { WriteFixture(d, "/v1/contacts/c1/photo", "GIF89a", ""); },
       {},
       false,
       kTenantUnits - 1,
       0,
       6,
       {"GET /v1/contacts/{id}/photo c1: binary payloads differ"}},
      {"dependents of an item the restored side lacks",
       [](const std::string& d) {
         // Only the live list still names c2, yet the total stays 48, so its dependents are asked
         // for all the same. Three of the four answer alike on both sides; the list and the
         // contact itself account for the two differences.
         WriteFixture(d, "/v1/contacts", R"({"items":[{"id":"c1","name":"Ann"}],"total":2})");
         // Without its file the contact answers 404 on the restored side against 200 on the live
         // one. Such a unit is not counted as served, which is why this case expects 5 and not 6.
         std::filesystem::remove(d + "/v1/contacts/c2.json");
       },
       {},
       false,
       kTenantUnits - 2,
       0,
       5,
       {"GET /v1/contacts: 1 unexplained item diffs (c2)",
        "GET /v1/contacts/{id} c2: status 200 live, 404 restored"}},
      // Only rows changed or updated after the dump explain an item; a
      // changed table explains whole answers.
      {"a changed table explains answers, not items",
       [](const std::string& d) {
         // The emptied list loses item t1, and a changed lookup_value table does not excuse a
         // missing item. The settings answer below has no items to tell apart, so its changed
         // table discounts it whole.
         WriteFixture(d, "/v1/lookups/trades", R"([])");
         WriteFixture(d, "/v1/org/settings", R"({"locale":"de"})");
       },
       Allowance{{"lookup_value", "setting"}, {}, dump},
       false,
       kTenantUnits - 2,
       1,
       6,
       {"GET /v1/lookups/trades: 1 unexplained item diffs (t1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case keeps one case's fixture changes out of the next.
    Pair p;
    WriteSmallTenant(p.live_dir.path());
    WriteSmallTenant(p.restored_dir.path());
    c.change(p.restored_dir.path());
    p.Start();
    const Comparer comparer = WithAllowance(c.allowance);
    auto r = comparer.Compare(Context::Background(), p.LiveTarget(), p.RestoredTarget());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->total, kTenantUnits);
    EXPECT_EQ(r->equal, c.equal);
    EXPECT_EQ(r->discounted, c.discounted);
    EXPECT_EQ(r->served, c.served);
    // The matcher checks order as well as content, so a list's difference has to be reported
    // before that of the contact under it.
    EXPECT_THAT(r->unexplained, ElementsAreArray(c.unexplained));
    EXPECT_EQ(r->Green(), c.green);
  }
}

// Writes n keyed bank transactions as one list the stand-in pages.
void WriteTransactions(const std::string& dir, int n) {
  std::string body = R"({"items":[)";
  // The first placeholder takes the comma, left out before item 0, and doubled braces print as
  // single ones. With n = 2 the items are {"id":"t0000"},{"id":"t0001"}. Four digits keep the IDs
  // the same width up to the 1000 used here.
  for (int i = 0; i < n; i++) body += fmt::format(R"({}{{"id":"t{:04}"}})", i ? "," : "", i);
  WriteFixture(dir, "/v1/bank/transactions", body + "]}");
}

// A page holds 500 items, and a full one makes the walk ask for another. With 1000 items the
// offsets 0 and 500 both come back full, so a third, empty page is read at 1000: 40 + 2 root units
// and 1000 dependents make 1042. With 499 the first page is already short, giving 40 + 499 = 539.
TEST(DrillCompareTest, PagesOnlyWhileAPageIsFullAndNew) {
  struct Case {
    std::string name;
    int items;
    std::vector<std::string> restored_env;
    int max_pages;
    int64_t root_units;
    // IDs are not deduplicated across pages. When the restored side repeats its first page, the
    // same 500 IDs are harvested twice, which makes the 1000 of the last case.
    int64_t dependent_units;  // one per harvested ID, page by page
    std::vector<std::string> unexplained;
  } cases[] = {
      {"499 items: one page", 499, {}, 1000, kRoots, 499, {}},
      {"500 items: a second page", 500, {}, 1000, kRoots + 1, 500, {}},
      {"1000 items: a third page", 1000, {}, 1000, kRoots + 2, 1000, {}},
      {"the page bound", 1000, {}, 1, kRoots, 500, {}},
      // The restored daemon answers every offset with the first page: its
      // second page repeats the first and the walk stops there.
      {"a daemon that ignores the offset",
       500,
       {"STANDIN_IGNORE_OFFSET=1"},
       1000,
       kRoots + 1,
       1000,
       {"GET /v1/bank/transactions offset=500: 500 unexplained item diffs (t0000, t0001, t0002)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    WriteTransactions(p.live_dir.path(), c.items);
    WriteTransactions(p.restored_dir.path(), c.items);
    p.Start({}, {}, c.restored_env);
    Comparer comparer;
    // A bound of 1 stops the walk after the first full page, so only 500 of the 1000 items yield
    // dependents.
    comparer.max_pages = c.max_pages;
    auto r = comparer.Compare(Context::Background(), p.LiveTarget(), p.RestoredTarget());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->total, c.root_units + c.dependent_units);
    EXPECT_THAT(r->unexplained, ElementsAreArray(c.unexplained));
  }
}

TEST(DrillCompareTest, EachSideIsReadWithItsOwnToken) {
  // The keys differ so that a token sent to the wrong side would be refused there and the result
  // would not be green.
  const std::string live_key(64, 'a'), restored_key(64, 'b');
  auto mint = [](const std::string& key) {
    auto t = token::Mint({.key = key,
                          .subject = "e1",
                          .claims = {"admin"},
                          .id = "restore-drill",
                          .now = std::chrono::system_clock::now()});
    // EXPECT and not ASSERT, because the lambda returns a string and a fatal assertion needs a
    // void function. A failed mint goes on with an empty bearer.
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  };
  Pair p;
  WriteSmallTenant(p.live_dir.path());
  WriteSmallTenant(p.restored_dir.path());
  p.Start({"-access-key", live_key}, {"-access-key", restored_key});
  Comparer comparer;

  auto r = comparer.Compare(Context::Background(), p.LiveTarget(mint(live_key)),
                            p.RestoredTarget(mint(restored_key)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Green());
  EXPECT_EQ(r->served, 6);

  // Neither side accepts the token: every answer is an equal 401, and that
  // proves nothing.
  r = comparer.Compare(Context::Background(), p.LiveTarget(mint(std::string(64, 'c'))),
                       p.RestoredTarget(mint(std::string(64, 'c'))));
  ASSERT_TRUE(r) << r.error().Message();
  // With the lists refused no contact ID is harvested, so only the 40 roots are asked and the
  // eight dependents are missing from the total.
  EXPECT_EQ(r->total, kRoots);
  EXPECT_EQ(r->equal, kRoots);
  EXPECT_EQ(r->served, 0);
  // Having no unexplained difference is not enough to be green: at least one unit must have been
  // served.
  EXPECT_FALSE(r->Green());
}

TEST(DrillCompareTest, FailuresEndTheComparison) {
  Pair p;
  WriteSmallTenant(p.live_dir.path());
  p.Start();
  // A port nobody listens on: the daemon is down.
  const Target down{"127.0.0.1:1/", "", "restored"};
  // A side that cannot be reached is an error of the whole comparison, not a difference in its
  // result. The message names the side and the path that failed.
  auto r = Comparer{}.Compare(Context::Background(), p.LiveTarget(), down);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("restored /v1/admin/erasures: "))
      << "the first root in table order";

  Comparer refusing;
  refusing.allowance = std::make_shared<AllowanceFunc>(
      [](const Context&) -> Result<Allowance> { return Fail("read post-dump audit rows: gone"); });
  // Both targets are the same running daemon, so the error can come only from the allowance. It is
  // passed on without a side or path in front.
  r = refusing.Compare(Context::Background(), p.LiveTarget(), p.LiveTarget());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read post-dump audit rows: gone");
}

TEST(DrillCompareTest, LogsOneSummaryLine) {
  Pair p;
  WriteSmallTenant(p.live_dir.path());
  WriteSmallTenant(p.restored_dir.path());
  // This is the single difference between the trees, so the summary counts 47 equal and 1
  // unexplained of 48 units.
  WriteFixture(p.restored_dir.path(), "/v1/auth/me", R"({"id":"e2"})");
  p.Start();
  std::vector<std::string> lines;
  Comparer comparer;
  comparer.log = [&](std::string_view line) { lines.emplace_back(line); };
  // Compare succeeds even though the sides differ; differences are part of the result, and only a
  // comparison that could not be carried out is an error.
  ASSERT_TRUE(comparer.Compare(Context::Background(), p.LiveTarget(), p.RestoredTarget()));
  // A label replaces the two endpoints in the line; the counts after it stay the same.
  comparer.label = "acme";
  ASSERT_TRUE(comparer.Compare(Context::Background(), p.LiveTarget(), p.RestoredTarget()));
  const std::string counts = fmt::format(
      ": {} units over 83 endpoints (103 spec paths skipped): {} equal, 0 discounted, 1 "
      "unexplained",
      kTenantUnits, kTenantUnits - 1);
  EXPECT_THAT(lines, ElementsAre("compare " + p.live->endpoint() + " against " +
                                     p.restored->endpoint() + counts,
                                 "compare acme" + counts));
}

TEST(DrillCompareTest, LongBodiesAreComparedByTheirHead) {
  struct Case {
    std::string name;
    // Both bodies run 1024 bytes over the cap. Index kMaxBody - 1 is the last byte compared, so a
    // change there is seen, while one at kMaxBody + 10 goes unnoticed.
    size_t differ_at;
    std::vector<std::string> unexplained;
  } cases[] = {
      {"past the cap", kMaxBody + 10, {}},
      {"within the cap", kMaxBody - 1, {"GET /v1/org/logo: binary payloads differ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string logo(kMaxBody + 1024, 'x');
    WriteFixture(p.live_dir.path(), "/v1/org/logo", logo, "");
    // The live body is already written, so the changed byte reaches only the restored one.
    logo[c.differ_at] = 'y';
    WriteFixture(p.restored_dir.path(), "/v1/org/logo", logo, "");
    p.Start();
    auto r = Comparer{}.Compare(Context::Background(), p.LiveTarget(), p.RestoredTarget());
    ASSERT_TRUE(r) << r.error().Message();
    // The logo is the only fixture in either tree, so it is the only unit served.
    EXPECT_EQ(r->served, 1);
    EXPECT_THAT(r->unexplained, ElementsAreArray(c.unexplained));
  }
}

TEST(DrillCompareTest, BaseURL) {
  EXPECT_EQ(BaseURL(" 127.0.0.1:8080// "), "http://127.0.0.1:8080");
  EXPECT_EQ(BaseURL("https://t.example/"), "https://t.example");
  EXPECT_EQ(BaseURL("http://127.0.0.1:9/base"), "http://127.0.0.1:9/base");
}

}  // namespace
}  // namespace steerd::backup::drill
