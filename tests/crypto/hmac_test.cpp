/*
 * Checks SHA-256 and HMAC-SHA-256 against known digests, then ConstantTimeEqual and RandomBytes.
 * Digests come back as raw bytes, so they pass through HexEncode to be compared with the vectors.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/random.h"

namespace steerd::crypto {
namespace {

TEST(HmacTest, KnownVectors) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is the zero block; the digest is the well-known one.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Keys with NUL bytes are used whole.
  EXPECT_NE(HmacSha256(std::string("k\0a", 3), "m"), HmacSha256("k", "m"));
}

TEST(HmacTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The explicit length 3 keeps the byte after the NUL; a comparison that stopped there, as strcmp
  // does, would find these equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(RandomTest, DrawsFreshBytesOfTheAskedLength) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equal ones mean that the
  // source repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace steerd::crypto
