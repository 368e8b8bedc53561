// How single answers are judged, on bodies alone: statuses, canonical JSON,
// volatile members, collections item by item, binary and unparseable bodies,
// and what the allowance explains.
#include "backup/drill/verdict.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/rfc3339.h"
#include "crypto/hmac.h"

namespace steerd::backup::drill {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Throws on an unknown path instead of returning null, so a mistyped case fails by name and
// callers can take the address without a check. They keep that address in a Unit, which relies on
// the endpoint table outliving the call.
const Endpoint& Ep(std::string_view path) {
  for (const auto& ep : Endpoints())
    if (ep.path == path) return ep;
  throw std::runtime_error("no endpoint " + std::string(path));
}

Body Answer(int status, std::string text) {
  // Digest and size are taken while the text is still whole; the move has to come after them, or
  // both would describe an emptied string.
  Body b{.status = status, .digest = crypto::Sha256(text), .size = text.size()};
  b.text = std::move(text);
  return b;
}

// Noon UTC on 1 March 2026, the moment the updatedAt values in the cases are measured against.
const auto kDump = sys_days(2026y / 3 / 1) + 12h;

Allowance Changed(std::set<std::string, std::less<>> tables,
                  std::set<std::string, std::less<>> rows) {
  // The dump time is set even when both sets are empty, so Changed({}, {}) is not the same as {}:
  // the first can still excuse a body by its updatedAt, the second has no time to compare with and
  // excuses nothing.
  return Allowance{std::move(tables), std::move(rows), kDump};
}

TEST(DrillVerdictTest, JudgesEachKindOfAnswer) {
  const std::string contact_v1 =
      R"({"id":"c1","name":"Ann","n":1,"updatedAt":"2026-02-01T00:00:00Z"})";
  // The same contact with its members in another order and 1 written as 1.0; canonical JSON must
  // make the two equal.
  const std::string contact_reordered =
      R"({"updatedAt":"2026-02-01T00:00:00Z","n":1.0,"name":"Ann","id":"c1"})";
  // Updated twelve hours after kDump, so the backup could not hold the new name and the difference
  // is discounted.
  const std::string contact_later =
      R"({"id":"c1","name":"Bo","n":1,"updatedAt":"2026-03-02T00:00:00Z"})";
  // Updated weeks before kDump, so the restored copy should already carry the new name and the
  // difference stays unexplained.
  const std::string contact_earlier =
      R"({"id":"c1","name":"Bo","n":1,"updatedAt":"2026-02-02T00:00:00Z"})";
  struct Case {
    std::string name;
    std::string_view path;
    // Fills the endpoint's {id} and is matched against the changed rows; empty for a root, whose
    // status or remainder is excused through its changed table instead, as "setting" does for
    // /v1/org/settings.
    std::string id;
    // Side a is the live answer and b the restored one, the order in which the expected texts name
    // them.
    Body a, b;
    Allowance allowance;
    VerdictKind want;
    // Empty unless the verdict is unexplained. In "collection items differ", k1 and k4 differ in
    // content, k2 and k3 are only live and k5 is only restored: five diffs, of which the text
    // names the first three in id order. Elements without an id cannot be paired, so they count
    // with the rest of the body and their order matters.
    std::string text;
  } cases[] = {
      {"equal refusals, different bodies",
       "/v1/contacts/{id}",
       "c1",
       Answer(404, "x"),
       Answer(404, "y"),
       {},
       VerdictKind::kEqual,
       ""},
      {"status differs",
       "/v1/contacts/{id}",
       "c1",
       Answer(200, contact_v1),
       Answer(404, ""),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/contacts/{id} c1: status 200 live, 404 restored"},
      {"status differs on a changed row", "/v1/contacts/{id}", "c1", Answer(200, contact_v1),
       Answer(404, ""), Changed({}, {"c1"}), VerdictKind::kDiscounted, ""},
      {"root status differs under a changed table", "/v1/org/settings", "", Answer(200, "{}"),
       Answer(500, ""), Changed({"setting"}, {}), VerdictKind::kDiscounted, ""},
      {"numbers and member order",
       "/v1/contacts/{id}",
       "c1",
       Answer(200, contact_v1),
       Answer(200, contact_reordered),
       {},
       VerdictKind::kEqual,
       ""},
      {"differs, updated after the dump", "/v1/contacts/{id}", "c1", Answer(200, contact_later),
       Answer(200, contact_v1), Changed({}, {}), VerdictKind::kDiscounted, ""},
      {"differs, updated before the dump", "/v1/contacts/{id}", "c1", Answer(200, contact_earlier),
       Answer(200, contact_v1), Changed({}, {}), VerdictKind::kUnexplained,
       "GET /v1/contacts/{id} c1: payloads differ"},
      {"differs, dump time unknown",
       "/v1/contacts/{id}",
       "c1",
       Answer(200, contact_later),
       Answer(200, contact_v1),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/contacts/{id} c1: payloads differ"},
      {"volatile members at any depth",
       "/v1/items/{id}",
       "i1",
       Answer(200, R"({"a":{"token":"x","b":[{"expiresAt":1,"v":2}]}})"),
       Answer(200, R"({"a":{"token":"y","b":[{"expiresAt":9,"v":2}]}})"),
       {},
       VerdictKind::kEqual,
       ""},
      {"binary equal",
       "/v1/contacts/{id}/photo",
       "c1",
       Answer(200, "\x89PNG"),
       Answer(200, "\x89PNG"),
       {},
       VerdictKind::kEqual,
       ""},
      {"binary differs",
       "/v1/contacts/{id}/photo",
       "c1",
       Answer(200, "\x89PNG1"),
       Answer(200, "\x89PNG2"),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/contacts/{id}/photo c1: binary payloads differ"},
      {"binary differs on a changed row", "/v1/contacts/{id}/photo", "c1", Answer(200, "1"),
       Answer(200, "2"), Changed({}, {"c1"}), VerdictKind::kDiscounted, ""},
      {"unparseable equal",
       "/v1/auth/me",
       "",
       Answer(200, "not json"),
       Answer(200, "not json"),
       {},
       VerdictKind::kEqual,
       ""},
      {"unparseable differs",
       "/v1/auth/me",
       "",
       Answer(200, "not json"),
       Answer(200, "{}"),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/auth/me: unparseable payloads differ"},
      {"collection equal",
       "/v1/contractors",
       "",
       Answer(200, R"({"items":[{"id":"k1","n":1},{"id":"k2"}],"total":2})"),
       Answer(200, R"({"total":2,"items":[{"id":"k2"},{"id":"k1","n":1.0}]})"),
       {},
       VerdictKind::kEqual,
       ""},
      {"collection items differ",
       "/v1/contractors",
       "",
       Answer(200, R"({"items":[{"id":"k1","n":1},{"id":"k2"},{"id":"k3"},{"id":"k4","x":1}]})"),
       Answer(200, R"({"items":[{"id":"k1","n":2},{"id":"k4"},{"id":"k5"}]})"),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/contractors: 5 unexplained item diffs (k1, k2, k3)"},
      {"item only on the restored side, row changed", "/v1/contractors", "",
       Answer(200, R"({"items":[]})"), Answer(200, R"({"items":[{"id":"k9"}]})"),
       Changed({}, {"k9"}), VerdictKind::kDiscounted, ""},
      {"item only on the restored side, row unchanged", "/v1/contractors", "",
       Answer(200, R"({"items":[]})"), Answer(200, R"({"items":[{"id":"k9"}]})"), Changed({}, {}),
       VerdictKind::kUnexplained, "GET /v1/contractors: 1 unexplained item diffs (k9)"},
      {"rest differs",
       "/v1/contractors",
       "",
       Answer(200, R"({"items":[],"total":1})"),
       Answer(200, R"({"items":[],"total":2})"),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/contractors: payloads differ outside the item list"},
      {"rest differs under a changed table", "/v1/contractors", "",
       Answer(200, R"({"items":[],"total":1})"), Answer(200, R"({"items":[],"total":2})"),
       Changed({"contractor"}, {}), VerdictKind::kDiscounted, ""},
      {"unkeyed elements compared in order",
       "/v1/contractors",
       "",
       Answer(200, R"({"items":[{"n":1},{"n":2}]})"),
       Answer(200, R"({"items":[{"n":2},{"n":1}]})"),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/contractors: payloads differ outside the item list"},
      {"list-shaped answer",
       "/v1/lookups/trades",
       "",
       Answer(200, R"([{"id":"t1","v":1}])"),
       Answer(200, R"([{"id":"t1","v":2}])"),
       {},
       VerdictKind::kUnexplained,
       "GET /v1/lookups/trades: 1 unexplained item diffs (t1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the allowance belongs to it; the two names are what status
    // texts call the sides.
    const Discounter d(c.allowance, "live", "restored");
    const Unit u{&Ep(c.path), c.id, 0};
    const Judged j = JudgeUnit(u, c.a, c.b, d);
    // Kind and text are checked apart, so a right verdict with the wrong wording, or an excused
    // difference that still carries text, fails too.
    EXPECT_EQ(j.kind, c.want);
    EXPECT_EQ(j.text, c.text);
  }
}

// Tenant users control the data compared, nesting included: an answer
// nested past the bound is judged by its bytes, never walked level by level.
TEST(DrillVerdictTest, DataNestedPastTheBoundIsComparedByItsBytes) {
  // Wraps the core in that many arrays: nested(2, "1") is [[1]].
  auto nested = [](size_t levels, std::string_view core) {
    return std::string(levels, '[') + std::string(core) + std::string(levels, ']');
  };
  // Deep enough that a parser or comparison recursing once per level would risk running out of
  // stack.
  const std::string deep = nested(100000, "1");
  // The depth sits inside one keyed item, so the bound has to hold for the body as a whole and not
  // just for its top-level value.
  const std::string deep_item = R"({"items":[{"id":"k1","v":)" + deep + "}]}";
  struct Case {
    std::string name;
    std::string_view path;
    std::string a, b;
    // The pair 1 and 1.0 shows which way a body was judged: at 127 levels it is parsed and the
    // numbers are equal, at 100000 only the bytes count and they differ. The cases lie well on
    // either side and do not pin the exact bound.
    VerdictKind want;
    std::string text;
  } cases[] = {
      {"equal", "/v1/auth/me", deep, deep, VerdictKind::kEqual, ""},
      {"differs", "/v1/auth/me", deep, nested(100000, "2"), VerdictKind::kUnexplained,
       "GET /v1/auth/me: unparseable payloads differ"},
      {"one number written two ways", "/v1/auth/me", deep, nested(100000, "1.0"),
       VerdictKind::kUnexplained, "GET /v1/auth/me: unparseable payloads differ"},
      {"inside an item", "/v1/contractors", deep_item, deep_item, VerdictKind::kEqual, ""},
      {"within the bound", "/v1/auth/me", nested(127, "1"), nested(127, "1.0"), VerdictKind::kEqual,
       ""},
  };
  // An empty allowance excuses nothing, so each verdict here comes from the bodies alone.
  const Discounter d(Allowance{}, "live", "restored");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Judged j = JudgeUnit(Unit{&Ep(c.path), "", 0}, Answer(200, c.a), Answer(200, c.b), d);
    EXPECT_EQ(j.kind, c.want);
    EXPECT_EQ(j.text, c.text);
  }
}

TEST(DrillVerdictTest, HarvestsIDsAndTellsFullPages) {
  std::string full = R"({"items":[)";
  // Ids run from b000 to b499. The zero padding makes byte order the same as number order.
  for (int i = 0; i < 500; i++) full += (i ? "," : "") + fmt::format(R"({{"id":"b{:03}"}})", i);
  full += "]}";
  std::string short_page = R"({"items":[)";
  for (int i = 0; i < 499; i++)
    short_page += (i ? "," : "") + fmt::format(R"({{"id":"b{:03}"}})", i);
  // Brings the page to 500 elements, of which 499 have an id.
  short_page += R"(,{"n":1}]})";
  const Discounter d(Allowance{}, "", "");
  // One unit serves all three judgements below; only the answers change.
  const Unit u{&Ep("/v1/bank/transactions"), "", 0};

  Judged j = JudgeUnit(u, Answer(200, full), Answer(200, short_page), d);
  EXPECT_TRUE(j.full_a);
  EXPECT_FALSE(j.full_b) << "499 keyed items and one unkeyed is not full";
  // The other side repeats b000 to b498, so 500 and not 999 shows that ids found on both sides are
  // kept once.
  EXPECT_EQ(j.ids.size(), 500u);
  EXPECT_TRUE(std::is_sorted(j.ids.begin(), j.ids.end()));

  // The sides share no id and the first is out of order, so the result shows both the merging and
  // the sorting.
  j = JudgeUnit(u, Answer(200, R"({"items":[{"id":"z"},{"id":"a"}]})"),
                Answer(200, R"({"items":[{"id":"m"}]})"), d);
  EXPECT_THAT(j.ids, ElementsAre("a", "m", "z")) << "both sides, byte order";
  EXPECT_EQ(j.text, "GET /v1/bank/transactions: 3 unexplained item diffs (a, m, z)")
      << "unnamed sides";

  // Side a has a well-formed list under a 404 and side b a 200 that is not JSON, so neither may
  // yield an id. With no names given to the Discounter, the text falls back to calling the sides a
  // and b.
  j = JudgeUnit(u, Answer(404, R"({"items":[{"id":"z"}]})"), Answer(200, "oops"), d);
  EXPECT_THAT(j.ids, IsEmpty()) << "only parsed 200 answers yield IDs";
  EXPECT_EQ(j.text, "GET /v1/bank/transactions: status 404 a, 200 b");
  // The pair does not count as served, although side b answered 200.
  EXPECT_FALSE(j.served);
}

TEST(DrillVerdictTest, UnitTextNamesIDAndOffset) {
  // The offset is named only when it is not zero, so a first page reads like an unpaged request.
  // The path keeps its {id} and the id follows as it stands, with the space in "c 1" left
  // unescaped.
  EXPECT_EQ((Unit{&Ep("/v1/contacts"), "", 0}).Text(), "GET /v1/contacts");
  EXPECT_EQ((Unit{&Ep("/v1/contacts"), "", 1000}).Text(), "GET /v1/contacts offset=1000");
  EXPECT_EQ((Unit{&Ep("/v1/contacts/{id}"), "c 1", 0}).Text(), "GET /v1/contacts/{id} c 1");
}

TEST(DrillVerdictTest, ParsesRFC3339) {
  // Midnight UTC on 1 March. The offset cases must come back to it: 01:30 at +01:30 is 00:00 UTC,
  // and 23:00 on 28 February at -01:00 is the next midnight, 2026 being no leap year.
  const auto base = sys_days(2026y / 3 / 1);
  struct Case {
    std::string text;
    // Empty where the text must be refused: a date alone, a time without a zone, a day or hour out
    // of range, a point with no digits after it, or text left over at the end.
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2026-03-01T00:00:00Z", base},
      {"2026-03-01t00:00:00z", base},
      {"2026-03-01T01:30:00+01:30", base},
      {"2026-02-28T23:00:00-01:00", base},
      {"2026-03-01T00:00:00.25Z", base + 250ms},
      {"2026-03-01", std::nullopt},
      {"2026-03-01T00:00:00", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T00:00:00.Z", std::nullopt},
      {"2026-03-01T00:00:00Z trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

TEST(DrillVerdictTest, GreenNeedsEverythingExplainedAndRealData) {
  struct Case {
    // Green takes a total above zero, equal and discounted adding up to it, something served and
    // an empty unexplained list. The first case passes with 2 + 1 = 3; the third reaches only 1 +
    // 1 of 3; the last adds up but still lists an unexplained difference.
    Comparison r;
    bool green;
  } cases[] = {
      {{.total = 3, .equal = 2, .discounted = 1, .served = 2}, true},
      {{.total = 0}, false},
      {{.total = 3, .equal = 1, .discounted = 1, .served = 2}, false},
      {{.total = 3, .equal = 3, .served = 0}, false},  // equal refusals only
      {{.total = 3, .equal = 3, .served = 3, .unexplained = {"x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Green(), c.green) << c.r.total << " " << c.r.served;
}

}  // namespace
}  // namespace steerd::backup::drill
