/*
 * Tests Mint against an independent implementation: Checked passes a signed token to a Python
 * script, which verifies the signature and returns header and payload as JSON for comparison.
 * Requests start from Base() and change just the fields under test, so a different result points
 * to those fields. The tests share only constants and can run in any order, but python3 must be
 * installed.
 */
#include "token/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python_check.h"

namespace steerd::token {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kKey = "4f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr int64_t kNow = 1765700000;

// Leaves ttl unset, which gives the one-hour default. Because of the 999ms, rounding to the
// nearest second would make iat 1765700001 instead of kNow.
Request Base() {
  Request r;
  r.key = kKey;
  r.subject = "urn:vyr:service:steerd";
  r.claims = {"backup:write", "backup:read"};
  r.id = "control-replay";
  // A fraction of a second is dropped from every instant.
  r.now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow) + 999ms);
  return r;
}

// Verifies the token's signature and decodes it with the independent checker.
Json Checked(const std::string& token, const std::string& key = kKey) {
  auto run = testing::RunChecker({"jwt", key, token});
  // gtest's ASSERT macros need a void function, hence EXPECT and an early return, which keeps a
  // failed run's output away from parse.
  EXPECT_EQ(run.status, 0) << token;
  if (run.status != 0) return Json();
  return Json::parse(run.out);
}

TEST(MintTest, SignatureAndClaimsCheckOutIndependently) {
  auto token = Mint(Base());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  Json got = Checked(*token);
  EXPECT_EQ(got["header"], Json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  // Whole objects are compared, so an extra claim fails like a missing one. The inner pair of
  // strings becomes a JSON array, whose order counts.
  EXPECT_EQ(got["payload"], Json({
                                {"iss", "urn:vyr:auth"},
                                {"sub", "urn:vyr:service:steerd"},
                                {"aud", "vyr"},
                                {"exp", kNow + 3600},
                                {"iat", kNow},
                                {"nbf", kNow},
                                {"jti", "control-replay"},
                                {"claims", {"backup:write", "backup:read"}},
                            }));
  EXPECT_TRUE(got["payload"]["aud"].is_string());
  EXPECT_EQ(token->find_first_of("=+/"), std::string::npos);
}

TEST(MintTest, TamperedTokenFailsTheChecker) {
  // Proves the checker is not vacuous: a changed payload or key is refused.
  const std::string token = Mint(Base()).value();
  Request other = Base();
  other.subject = "urn:vyr:service:import";
  const std::string forged_payload = Mint(other).value();
  const size_t a = token.find('.');
  const size_t b = token.rfind('.');
  // Both tokens have the same header, so offset a marks the first dot in either; the end of the
  // payload must be looked up in the second token.
  const std::string spliced = token.substr(0, a) +
                              forged_payload.substr(a, forged_payload.rfind('.') - a) +
                              token.substr(b);
  EXPECT_NE(testing::RunChecker({"jwt", kKey, spliced}).status, 0);
  EXPECT_NE(testing::RunChecker({"jwt", std::string(64, '0'), token}).status, 0);
}

TEST(MintTest, LifetimeAndOptionalClaims) {
  struct Case {
    Duration ttl;
    int64_t want;
  } cases[] = {
      {Duration(0), 3600},
      {-5s, 3600},
      {10min, 600},
      {90s, 90},
      // exp drops the fraction of now + ttl: 0.999s + 2.5s ends 3 whole seconds on.
      {2500ms, 3},
  };
  for (const auto& c : cases) {
    Request r = Base();
    r.ttl = c.ttl;
    Json payload = Checked(Mint(r).value())["payload"];
    // For 2500ms, now + ttl is kNow + 3.499, so exp is kNow + 3. Cutting ttl to whole seconds
    // first would give 2.
    EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), c.want)
        << FormatDuration(c.ttl);
  }

  Request bare = Base();
  bare.subject.clear();
  bare.claims.clear();
  bare.id.clear();
  Json payload = Checked(Mint(bare).value())["payload"];
  EXPECT_FALSE(payload.contains("sub"));
  EXPECT_FALSE(payload.contains("claims"));
  EXPECT_FALSE(payload.contains("jti"));
  EXPECT_EQ(payload["iss"], "urn:vyr:auth");
  EXPECT_EQ(payload["aud"], "vyr");
}

TEST(MintTest, Failures) {
  // The text not-hex has odd length too (7), so its message shows that a bad digit is reported
  // first. An empty key decodes to zero bytes and fails at the length check.
  struct Case {
    std::string key;
    std::string subject;
    std::string message;
  } cases[] = {
      {"not-hex", "s", "decode access signing key: invalid hex byte \"n\" at offset 0"},
      {kKey + "0", "s", "decode access signing key: odd length hex string"},
      {"", "s", "build token signer: HS256 key must be at least 32 bytes, got 0"},
      {kKey.substr(0, 62), "s", "build token signer: HS256 key must be at least 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    Request r = Base();
    r.key = c.key;
    r.subject = c.subject;
    auto got = Mint(r);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Text that is not UTF-8 cannot be put in JSON faithfully, so nothing is signed.
  Request r = Base();
  r.subject = "bad\xff";
  auto got = Mint(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("mint token: ")) << got.error().Message();
  // Upper-case hex is a valid key too.
  Request upper = Base();
  for (char& ch : upper.key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Equal text also requires that minting the same request twice gives the same token.
  EXPECT_EQ(Mint(upper).value(), Mint(Base()).value());
}

}  // namespace
}  // namespace steerd::token
