// Reading the relayed form, its limits, and the sliding hour of reports.

#include "feedback/form.h"

#include <gtest/gtest.h>

#include "feedback/rate.h"
#include "http/message.h"
#include "support/feedback/form_body.h"

namespace steerd::feedback {
namespace {

using steerd::testing::FormBody;
using steerd::testing::Jpeg;

// Feeds hand-built multipart bodies through a real MultipartReader into ReadForm and compares the
// form or the refusal that comes out. Fields end up in a map by name and the screenshot apart from
// them; InvalidContext then checks such a map for lengths counted in code points. RateLimit is
// tested by itself, with the time passed to each call. The body limit here defaults to the largest
// integer, so only the case that sets it can run into it.
std::expected<Form, api::ProblemResponse> ReadBody(const std::string& body,
                                                   uint64_t limit = UINT64_MAX) {
  auto reader = std::make_shared<http::StringBody>(body);
  reader->SetLimit(limit);
  api::MultipartReader form(reader, std::string(FormBody::kBoundary));
  return ReadForm(&form);
}

// Flattens a result so that one comparison covers status, code and detail. Success becomes status
// 0, so a body that is wrongly accepted fails the comparison instead of reading a missing error.
std::tuple<int, std::string, std::string> Refusal(
    const std::expected<Form, api::ProblemResponse>& r) {
  if (r) return {0, "", ""};
  return {r.error().problem.status, r.error().problem.code.value_or(""),
          r.error().problem.detail.value_or("")};
}

TEST(ReadForm, KeepsNamedFieldsAndTheJpeg) {
  // A repeated name keeps its last value. Parts whose disposition is not form-data, or that have
  // no name, are skipped without an error, while unknown names are kept. The screenshot is exactly
  // at its limit of 5,242,880 bytes.
  auto form = ReadBody(FormBody()
                           .Field("category", "bug")
                           .Field("message", "first")
                           .Field("message", "second")
                           .Field("unknownField", "kept, never used")
                           .Part("attachment; name=\"viewport\"", "dropped")
                           .Part("form-data", "no name")
                           .File("screenshot", Jpeg(5'242'880))
                           .Text());
  ASSERT_TRUE(form) << std::get<2>(Refusal(form));
  EXPECT_EQ(form->fields.at("message"), "second");
  EXPECT_EQ(form->fields.at("unknownField"), "kept, never used");
  EXPECT_FALSE(form->fields.contains("viewport"));
  EXPECT_EQ(form->screenshot.size(), 5'242'880u);
  // An empty screenshot part leaves none.
  auto empty = ReadBody(FormBody().File("screenshot", Jpeg(10)).File("screenshot", "").Text());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->screenshot.empty());
}

TEST(ReadForm, RefusesWhatBreaksItsLimits) {
  FormBody many;
  // The names differ, so the count of 21 does not depend on how repeated names are treated.
  for (int i = 0; i < 21; ++i) many.Field("f" + std::to_string(i), "x");
  struct Case {
    std::string name;
    std::string body;
    uint64_t limit;
    std::tuple<int, std::string, std::string> want;
  };
  // Sizes sit one past the limit where the limit is per part. The 5000-byte message is within what
  // a message may hold, so its 413 comes from the limit of 1000 on the whole body. The last body
  // stops inside a part's headers.
  const Case cases[] = {
      {"screenshot one byte over",
       FormBody().File("screenshot", Jpeg(5'242'881)).Text(),
       UINT64_MAX,
       {413, "screenshot_too_large", "screenshot must be at most 5242880 bytes"}},
      {"png",
       FormBody().File("screenshot", "\x89PNG\r\n\x1a\n").Text(),
       UINT64_MAX,
       {400, "validation_failed", "the relayed screenshot is not a JPEG"}},
      {"21 parts",
       many.Text(),
       UINT64_MAX,
       {400, "validation_failed", "feedback contains too many multipart fields"}},
      {"text part of 12001 bytes",
       FormBody().Field("pageTitle", std::string(12'001, 'p')).Text(),
       UINT64_MAX,
       {400, "validation_failed", "feedback text field is too large"}},
      {"body past its limit",
       FormBody().Field("message", std::string(5000, 'm')).Text(),
       1000,
       {413, "feedback_too_large", "feedback payload is too large"}},
      {"no closing boundary",
       "--relay-boundary-7\r\nContent-Disposition: form-data",
       UINT64_MAX,
       {400, "validation_failed", "multipart/form-data body could not be read"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(ReadBody(c.body, c.limit)), c.want) << c.name;
  // A null reader stands for a request without a multipart body and must be refused, not
  // dereferenced.
  EXPECT_EQ(Refusal(ReadForm(nullptr)),
            std::make_tuple(400, std::string("validation_failed"),
                            std::string("multipart/form-data body is required")));
}

TEST(ReadForm, MessageOfTenThousandCodePointsFitsInAnyEncoding) {
  std::string emoji;
  // Each emoji is one code point of four bytes, so the message is 40,000 bytes plus two spaces and
  // a newline. It passes although other text is refused at 12,001 bytes, and ReadForm leaves the
  // surrounding whitespace in place.
  for (int i = 0; i < 10'000; ++i) emoji += "\xF0\x9F\x98\x80";
  auto form = ReadBody(FormBody().Field("message", "  " + emoji + "\n").Text());
  ASSERT_TRUE(form) << std::get<2>(Refusal(form));
  EXPECT_EQ(form->fields.at("message").size(), 40'003u);
}

TEST(InvalidContext, NamesAFieldOverItsLimitInCodePoints) {
  std::map<std::string, std::string> fields = {{"uiLanguage", "de-CH"},
                                               {"viewport", std::string(40, 'v')},
                                               {"reporterRole", std::string(30, 'r')}};
  // An empty string means that no field is over its limit.
  EXPECT_EQ(InvalidContext(fields), "");
  // 30 code points of two bytes each still fit.
  std::string accented;
  for (int i = 0; i < 30; ++i) accented += "\xC3\xA9";
  fields["reporterRole"] = accented;
  EXPECT_EQ(InvalidContext(fields), "");
  // This makes 31 code points in 61 bytes.
  fields["reporterRole"] += "x";
  EXPECT_EQ(InvalidContext(fields), "reporterRole must be at most 30 characters");
}

TEST(RateLimit, TenPerTenantInAnySlidingHour) {
  RateLimit rate;
  // A fixed start makes the outcome independent of the real clock.
  const auto t0 = RateLimit::Clock::time_point(std::chrono::hours(100));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rate.Allow("a", t0 + std::chrono::minutes(i)));
  // The ten reports at minutes 0 to 9 fill the hour. Refused calls must not be counted, or this
  // one and the next would still block tenant a when its first report expires.
  EXPECT_FALSE(rate.Allow("a", t0 + std::chrono::minutes(30)));
  EXPECT_TRUE(rate.Allow("b", t0 + std::chrono::minutes(30)));
  // The first report counts until exactly an hour has passed.
  EXPECT_FALSE(rate.Allow("a", t0 + std::chrono::hours(1) - std::chrono::milliseconds(1)));
  // The report of minute 0 has now expired, leaving nine, and this one makes ten again. The next
  // place opens at 61:00, when the report of minute 1 expires, so 60:59 is refused.
  EXPECT_TRUE(rate.Allow("a", t0 + std::chrono::hours(1)));
  EXPECT_FALSE(rate.Allow("a", t0 + std::chrono::hours(1) + std::chrono::seconds(59)));
}

}  // namespace
}  // namespace steerd::feedback
