/*
 * Checks how an image reference is split into component, channel and digest pin, and how a pin is
 * put back on. The parser tests walk tables of inputs and compare either the three parts or the
 * exact error text, so a change of wording fails them too. One shared digest, in lower and upper
 * case, shows that the letter case of a pin does not matter.
 */
#include "artifacts/refs.h"

#include <gtest/gtest.h>

using namespace steerd::artifacts;

namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for a negative char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ParsePinnedRefTest, ReadsComponentChannelAndPin) {
  struct Case {
    std::string ref;
    std::string component, channel, pin;
  } cases[] = {
      {"vyrd:stable", "vyrd", "stable", ""},
      {"  registry.example.test:5000/ops/vyrd:stable@" + Upper(kDigest) + " ", "vyrd", "stable",
       kDigest},
      {"forge.test/ops/vyrd:preview-login", "vyrd", "preview-login", ""},
      {"vyrd:a:b", "vyrd", "a:b", ""},
      {"vyrd: stable", "vyrd", " stable", ""},
  };
  // The channel starts at the first colon after the last slash: the port in
  // "registry.example.test:5000/ops/vyrd:stable" is passed over, and "vyrd:a:b" gives "a:b".
  for (const auto& c : cases) {
    auto r = ParsePinnedRef(c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().Message();
    EXPECT_EQ(r->component, c.component) << c.ref;
    EXPECT_EQ(r->channel, c.channel) << c.ref;
    EXPECT_EQ(r->pin, c.pin) << c.ref;
  }
}

TEST(ParsePinnedRefTest, RefusesWhatNamesNoChannel) {
  struct Case {
    std::string ref, message;
  } cases[] = {
      {"  ", "desired image reference is empty"},
      {"registry.example.test:5000/ops/vyrd@" + kDigest,
       R"(reference "registry.example.test:5000/ops/vyrd" has no tag to read as a release channel)"},
      {"vyrd:", R"(reference "vyrd:" has no tag to read as a release channel)"},
      {":stable", R"(reference ":stable" has no tag to read as a release channel)"},
      {"ops/vyrd:stable/",
       R"(reference "ops/vyrd:stable/" has no tag to read as a release channel)"},
      {"vyrd:stable@abc", R"(reference "vyrd:stable" pins "abc", which is not a sha256 digest)"},
  };
  for (const auto& c : cases) {
    auto r = ParsePinnedRef(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(ParsePackageRefTest, RefusesPinnedReferences) {
  auto ok = ParsePackageRef(" ops/vyrd:stable ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->component, "vyrd");
  auto pinned = ParsePackageRef("vyrd:stable@" + kDigest);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().Message(), "reference \"vyrd:stable@" + kDigest +
                                          "\" pins a digest, which has no release channel");
}

TEST(PinnedRefTest, PinsTrimmedAndLowerCased) {
  // A blank pin gives the reference back untouched, outer blanks included; it is trimmed only when
  // a pin is added.
  EXPECT_EQ(PinnedRef(" vyrd:stable ", "  "), " vyrd:stable ");
  EXPECT_EQ(PinnedRef(" vyrd:stable ", " " + Upper(kDigest)), "vyrd:stable@" + kDigest);
}

}  // namespace
