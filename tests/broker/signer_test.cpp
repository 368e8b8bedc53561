#include "broker/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker/key_file.h"
#include "jose/jws.h"

namespace steerd::broker {
namespace {

const jose::RsaKey& TestKey() {
  static const jose::RsaKey key = jose::RsaKey::Generate(2048).value();
  return key;
}

constexpr int64_t kNow = 1'800'000'000;

Signer FixedSigner() {
  auto s = Signer::New(TestKey(), "kid-1", "https://auth.vyr.test");
  EXPECT_TRUE(s) << s.error().Message();
  s->set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  return std::move(*s);
}

// The header and claims of a signed assertion, after checking its signature.
std::pair<jose::JwsHeader, nlohmann::json> Open(const std::string& token) {
  auto jws = jose::ParseCompact(token);
  EXPECT_TRUE(jws) << jws.error().Message();
  EXPECT_TRUE(jose::VerifyRs256(TestKey(), jws->signing_input, jws->signature));
  return {jws->header, nlohmann::json::parse(jws->payload)};
}

TEST(SignerTest, AssertionCarriesTheIdentityForTheTenant) {
  Signer s = FixedSigner();
  auto token = s.Sign("tenant-7", Identity{.Provider = "microsoft",
                                           .Subject = "sub-1",
                                           .Email = "a@x.test",
                                           .EmailVerified = true,
                                           .Name = "Alice <A&B>",
                                           .EntraTenantID = "dir-1",
                                           .HostedDomain = "x.test"});
  ASSERT_TRUE(token) << token.error().Message();
  auto [header, claims] = Open(*token);
  EXPECT_EQ(header.alg, "RS256");
  EXPECT_EQ(header.kid, "kid-1");
  EXPECT_EQ(header.typ, "JWT");
  EXPECT_EQ(claims, nlohmann::json::parse(R"({
    "iss":"https://auth.vyr.test","sub":"sub-1","aud":"tenant-7",
    "exp":1800000120,"iat":1800000000,"nbf":1800000000,
    "provider":"microsoft","email":"a@x.test","email_verified":true,
    "name":"Alice <A&B>","tid":"dir-1","hd":"x.test"})"));
}

TEST(SignerTest, EmptyIdentityFieldsAreLeftOut) {
  Signer s = FixedSigner();
  auto token = s.Sign("tenant-7", Identity{.Provider = "google"});
  ASSERT_TRUE(token);
  auto [header, claims] = Open(*token);
  EXPECT_EQ(claims, nlohmann::json::parse(R"({
    "iss":"https://auth.vyr.test","aud":"tenant-7",
    "exp":1800000120,"iat":1800000000,"nbf":1800000000,
    "provider":"google","email_verified":false})"));
}

TEST(SignerTest, ConstructionRules) {
  auto no_key = Signer::New(std::nullopt, "k", "https://i");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "broker: signer requires an RSA key");
  auto public_only = Signer::New(
      jose::RsaKey::FromPublicComponents(TestKey().Modulus(), TestKey().Exponent()).value(), "k",
      "https://i");
  EXPECT_FALSE(public_only);
  auto no_issuer = Signer::New(TestKey(), "k", "");
  ASSERT_FALSE(no_issuer);
  EXPECT_EQ(no_issuer.error().Message(), "broker: signer requires an issuer");

  auto custom = Signer::New(TestKey(), "k", "https://i", std::chrono::seconds(30));
  ASSERT_TRUE(custom);
  custom->set_clock(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(5'999)); });
  auto [h, claims] = Open(custom->Sign("t", {.Provider = "google"}).value());
  EXPECT_EQ(claims["iat"], 5);  // fractions of a second are dropped
  EXPECT_EQ(claims["exp"], 35);
}

}  // namespace
}  // namespace steerd::broker
