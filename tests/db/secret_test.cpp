#include "db/secret.h"

#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "db/queries.h"

namespace steerd {
namespace {

std::string Hex(std::string_view hex) { return *crypto::HexDecode(hex); }

TEST(HkdfTest, KnownAnswers) {
  // RFC 5869 test cases 1 and 3.
  auto one = crypto::HkdfSha256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(crypto::HexEncode(*one),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto three = crypto::HkdfSha256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42);
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(crypto::HexEncode(*three),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(AeadTest, SealsFreshlyAndOpensOnlyWhatWasSealed) {
  std::string key(32, 'k');
  auto a = crypto::SealAes256Gcm(key, "secret", "t.c");
  auto b = crypto::SealAes256Gcm(key, "secret", "t.c");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), crypto::kGcmNonceSize + 6 + crypto::kGcmTagSize);
  EXPECT_NE(*a, *b) << "every value gets its own nonce";
  auto opened = crypto::OpenAes256Gcm(key, *a, "t.c");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret");

  std::string flipped = *a;
  flipped[crypto::kGcmNonceSize] ^= 1;
  EXPECT_FALSE(crypto::OpenAes256Gcm(key, flipped, "t.c"));
  EXPECT_FALSE(crypto::OpenAes256Gcm(key, *a, "t.other"));
  EXPECT_FALSE(crypto::OpenAes256Gcm(std::string(32, 'x'), *a, "t.c"));
  EXPECT_FALSE(crypto::OpenAes256Gcm(key, a->substr(0, 20), "t.c"));
  EXPECT_FALSE(crypto::SealAes256Gcm("short", "x", ""));
}

TEST(SecretCipherTest, MarkedValuesRoundTripAndLegacyValuesPassThrough) {
  auto cipher = db::SecretCipher::FromSecret("tenant-db-secret");
  ASSERT_TRUE(cipher) << cipher.error().Message();
  auto sealed = (*cipher)->Seal("postgres://app:pw@db/t", db::kTenantStorageAppDsn);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find("pw@db"), std::string::npos);
  auto opened = (*cipher)->Open(*sealed, db::kTenantStorageAppDsn);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "postgres://app:pw@db/t");

  // A value written before encryption is read unchanged.
  auto legacy = (*cipher)->Open("postgres://old:pw@db/t", db::kTenantStorageAppDsn);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, "postgres://old:pw@db/t");

  // Marked values that do not open are errors, never text.
  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, std::string("enc:v1:%%%"), std::string("enc:v1:")}) {
    auto r = (*cipher)->Open(bad, db::kTenantStorageAppDsn);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("decrypt tenant_storage.app_dsn: ", 0), 0u)
        << r.error().Message();
  }
  // Moved to another column or another key: refused.
  EXPECT_FALSE((*cipher)->Open(*sealed, db::kTenantOpenaiCredentialApiKey));
  auto other = db::SecretCipher::FromSecret("another-secret");
  ASSERT_TRUE(other);
  auto wrong_key = (*other)->Open(*sealed, db::kTenantStorageAppDsn);
  ASSERT_FALSE(wrong_key);
  // The operator learns which setting to look at, not only that a tag failed.
  EXPECT_NE(wrong_key.error().Message().find(
                "stored secrets are sealed with a key derived from VYR_TENANT_DB_SECRET"),
            std::string::npos)
      << wrong_key.error().Message();
  EXPECT_FALSE(db::SecretCipher::FromSecret(""));
}

TEST(SecretCipherTest, SecretSettingKeys) {
  for (auto key : {"auth.sessionSecret", "feedback.hmacSecret", "control.hmacSecret",
                   "openai.preview_credential"}) {
    EXPECT_TRUE(db::IsSecretSetting(key)) << key;
  }
  for (auto key : {"backup.controlLastAt", "packages.preview.main", "auth.sessionsecret"}) {
    EXPECT_FALSE(db::IsSecretSetting(key)) << key;
  }
}

}  // namespace
}  // namespace steerd
