/*
 * Checks X25519 key agreement against the RFC 7748 vectors and on input it must refuse. X25519
 * multiplies a point, given by its u coordinate, by a scalar; X25519Base does the same with the
 * fixed base point and so turns a private key into its public key. Keys and products are raw byte
 * strings, which Hex makes from the vectors' text. Either call can fail, so a result is tested
 * before it is read.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"

namespace steerd::crypto {
namespace {

// Bad hex marks the test as failed but still returns an empty string, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::string Hex(std::string_view text) {
  auto bytes = HexDecode(text);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// RFC 7748 section 5.2: single products, including a point whose high bit is
// set and must be masked.
TEST(X25519, MatchesTheRfcVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* product;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // Points are little-endian, so the high bit sits in the last byte: the second u ends in 0x93,
  // which has it set.
  for (const auto& c : cases) {
    auto product = X25519(Hex(c.scalar), Hex(c.u));
    ASSERT_TRUE(product.has_value()) << product.error().Message();
    EXPECT_EQ(HexEncode(*product), c.product);
  }
}

// RFC 7748 section 5.2, iterated: k, u = X25519(k, u), k, starting at 9.
TEST(X25519, MatchesTheIteratedRfcVectors) {
  // Little-endian again: 9 in the first byte and zeros after it is the number 9, the u coordinate
  // of the base point.
  std::string k(kX25519KeySize, '\0');
  k[0] = 9;
  std::string u = k;
  for (int i = 1; i <= 1000; i++) {
    auto next = X25519(k, u);
    ASSERT_TRUE(next.has_value());
    // The old k has to move into u before the product takes its place, or u would receive the new
    // value.
    u = std::move(k);
    k = std::move(*next);
    // Checking the first round tells a product that is wrong from the start from an error that
    // only shows later in the chain.
    if (i == 1) {
      EXPECT_EQ(HexEncode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(HexEncode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: both sides' public keys and their shared secret.
TEST(X25519, AgreesOnTheRfcSharedSecret) {
  const auto alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519Base(alice);
  auto bob_pub = X25519Base(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(HexEncode(*alice_pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(*bob_pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side joins its own private key with the other's public key; both orders of multiplying
  // the base point must give one value.
  auto a = X25519(alice, *bob_pub);
  auto b = X25519(bob, *alice_pub);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(HexEncode(*a), shared);
  EXPECT_EQ(HexEncode(*b), shared);
}

TEST(X25519, RefusesWrongSizesAndSmallOrderPoints) {
  // The scalar is one byte short here and the point one byte long below, so each argument's size
  // is tested by itself.
  EXPECT_FALSE(X25519(std::string(31, 'a'), std::string(32, 'b')));
  EXPECT_FALSE(X25519(std::string(32, 'a'), std::string(33, 'b')));
  // u = 0 has small order: every product is zero.
  EXPECT_FALSE(X25519(std::string(32, 'a'), std::string(32, '\0')));
}

TEST(X25519, NewPrivateKeysAreClampedAndDistinct) {
  auto a = NewX25519PrivateKey();
  auto b = NewX25519PrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& k : {*a, *b}) {
    ASSERT_EQ(k.size(), kX25519KeySize);
    // Clamping clears the low three bits, making the scalar a multiple of 8, the curve's cofactor.
    // In the last byte it clears bit 7 and sets bit 6, so the mask 0xc0 must leave 0x40.
    EXPECT_EQ(static_cast<unsigned char>(k[0]) & 7, 0);
    EXPECT_EQ(static_cast<unsigned char>(k[31]) & 0xc0, 0x40);
  }
}

}  // namespace
}  // namespace steerd::crypto
