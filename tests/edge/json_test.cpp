/*
 * Fixes the exact bytes MarshalConfig writes for a Json value: key order, string escapes, empty
 * containers and integers. Object members keep no insertion order in the output, so equal content
 * gives equal text.
 */
#include "edge/json.h"

#include <gtest/gtest.h>

namespace steerd::edge {
namespace {

TEST(MarshalConfig, SortsKeysAtEveryLevelAndWritesCompactly) {
  Json doc = Json::Obj({
      {"zeta", 1},
      {"alpha", Json::Obj({{"b", true}, {"a", nullptr}, {"B", -1}})},
      {"mid", Json::Arr({"x", Json::Obj({{"y", 2}, {"x", 3}})})},
  });
  EXPECT_EQ(MarshalConfig(doc),
            R"({"alpha":{"B":-1,"a":null,"b":true},"mid":["x",{"x":3,"y":2}],"zeta":1})");
}

TEST(MarshalConfig, KeysSortByBytesNotLocale) {
  // Upper case before lower case, and bytes above 0x7f after everything.
  Json doc = Json::Obj({{"\xc3\xa9", 1}, {"a", 2}, {"Z", 3}, {"_", 4}});
  // Byte order here is Z (0x5A), _ (0x5F), a (0x61), then 0xC3, the first byte of the accented
  // letter.
  EXPECT_EQ(MarshalConfig(doc), "{\"Z\":3,\"_\":4,\"a\":2,\"\xc3\xa9\":1}");
}

TEST(MarshalConfig, EscapesStringsForJsonButNotForHtml) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rret", R"("line\nfeed\ttab\rret")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", R"("sep\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xf0\x9f\x99\x82\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"{http.error.status_code}", R"("{http.error.status_code}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalConfig(Json(c.in)), c.want) << c.in;
  }
}

TEST(MarshalConfig, EmptyListIsNullEmptyObjectStays) {
  EXPECT_EQ(MarshalConfig(Json::Obj({{"l", Json(Json::Array{})}, {"o", Json(Json::Object{})}})),
            R"({"l":null,"o":{}})");
  EXPECT_EQ(MarshalConfig(Json::Arr({1, 2})), "[1,2]");
}

TEST(MarshalConfig, WideObjectsAndLargeNumbers) {
  Json::Object wide;
  // Inserts k139 down to k100, the reverse of the expected order; three-digit numbers make byte
  // order agree with numeric order.
  for (int i = 39; i >= 0; --i) wide.emplace_back("k" + std::to_string(100 + i), i);
  std::string out = MarshalConfig(Json(std::move(wide)));
  EXPECT_TRUE(out.starts_with(R"({"k100":0,"k101":1,)")) << out;
  EXPECT_TRUE(out.ends_with(R"("k139":39})")) << out;
  EXPECT_EQ(MarshalConfig(Json(int64_t{8388608})), "8388608");
  // The smallest int64_t has no positive counterpart, so writing it by negating first would
  // overflow.
  EXPECT_EQ(MarshalConfig(Json(INT64_MIN)), "-9223372036854775808");
}

}  // namespace
}  // namespace steerd::edge
