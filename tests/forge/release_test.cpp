/*
 * Pins the text helpers around releases: reading a version's channel, parsing a checksum body,
 * shortening an error body and taking URLs apart. The tests are plain calls on literal input with
 * no fixture or shared state, so their order does not matter.
 */
#include "forge/release.h"

#include <gtest/gtest.h>

#include "forge/fetch.h"

using namespace steerd::forge;

namespace {

// The channel may itself contain hyphens, so only the tail marks where it ends: ten digits, then 7
// to 40 lower-case hex digits. Anything else yields an empty channel, not an error.
TEST(ReleaseChannelTest, ReadsTheChannelOfPublishedVersions) {
  struct Case {
    std::string version, channel;
  } cases[] = {
      {"stable-1700000000-abcdef1", "stable"},
      {"preview-login-1700000000-0123456789abcdef0123456789abcdef01234567", "preview-login"},
      {"a-b-c-1700000000-abcdef1", "a-b-c"},
      {"stable", ""},
      {"stable-170000000-abcdef1", ""},    // nine digits of time
      {"stable-17000000000-abcdef1", ""},  // eleven
      {"stable-1700000000-ABCDEF1", ""},   // upper-case commit
      {"stable-1700000000-abcdef", ""},    // six hex digits
      {"stable-1700000000-" + std::string(41, 'a'), ""},
      {"-1700000000-abcdef1", ""},  // no channel at all
      {"sta\nble-1700000000-abcdef1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseChannel(c.version), c.channel) << c.version;
}

TEST(ParseChecksumTest, AcceptsBareDigestsAndToolLines) {
  const std::string d(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_EQ(*ParseChecksum("v", d), d);
  // Outer whitespace and the file name are dropped, and the digest comes back in lower case.
  EXPECT_EQ(*ParseChecksum("v", "  " + upper + "  vyrd-linux-amd64.tar.gz\n"), d);
  struct Case {
    std::string body;
  } bad[] = {
      {upper + "\tvyrd.tar.gz"}, {std::string(63, 'a')}, {""}, {d + "0"}, {"zz" + d.substr(2)}};
  for (const auto& c : bad) {
    auto r = ParseChecksum("stable-1700000000-abcdef1", c.body);
    ASSERT_FALSE(r) << c.body;
    // The expected text calls ErrorBodySummary itself, so a change to the summary's format does
    // not break this check.
    EXPECT_EQ(r.error().Message(),
              "release checksum for stable-1700000000-abcdef1 is not a "
              "sha256 digest: " +
                  ErrorBodySummary(c.body));
  }
}

TEST(ErrorBodySummaryTest, CollapsesAndCutsAt256Bytes) {
  EXPECT_EQ(ErrorBodySummary("  a\n\n b  "), "a b");
  std::string page;
  for (int i = 0; i < 1000; i++) page += "<p>word  </p>\n";
  const std::string flat = "<p>word </p> <p>word </p>";
  const std::string got = ErrorBodySummary(page);
  ASSERT_TRUE(got.ends_with("... (truncated)"));
  // The limit covers the kept text alone; the marker's 15 bytes come on top, 271 at most.
  EXPECT_LE(got.size(), 256u + std::string("... (truncated)").size());
  EXPECT_TRUE(got.starts_with(flat));
  // The cut falls between characters: 1 + 2 * 127 bytes, not 256.
  std::string accents = "a", kept = "a";
  // The leading single byte puts byte 256 inside a two-byte character; without it 128 characters
  // would fit exactly and a careless cut would pass.
  for (int i = 0; i < 200; i++) accents += "\xC3\xA9";
  for (int i = 0; i < 127; i++) kept += "\xC3\xA9";
  EXPECT_EQ(ErrorBodySummary(accents), kept + "... (truncated)");
}

TEST(UrlHelpersTest, OriginsLoopbackAndEscaping) {
  // Case, path and an implied port must not make equal origins differ.
  EXPECT_EQ(UrlOrigin("https://Forge.Example.test/api"), "https://forge.example.test:443");
  EXPECT_EQ(UrlOrigin("http://127.0.0.1:3000"), "http://127.0.0.1:3000");
  EXPECT_EQ(UrlOrigin("https://u:p@forge.example.test:8443/x"), "https://forge.example.test:8443");
  EXPECT_EQ(UrlOrigin("file:///srv/x"), "");
  for (std::string url :
       {"http://127.0.0.1:1/x", "http://localhost/x", "http://[::1]:80/", "http://127.200.0.9/"}) {
    EXPECT_TRUE(IsLoopbackUrl(url)) << url;
  }
  // A host name that merely begins like a loopback address must not count as one.
  for (std::string url : {"http://127.evil.test/", "http://10.0.0.1/", "https://forge.test/",
                          "http://127.0.0.1.evil.test/"}) {
    EXPECT_FALSE(IsLoopbackUrl(url)) << url;
  }
  // The slash is escaped too, keeping the value one path segment.
  EXPECT_EQ(PathEscape("a b/c?d%e"), "a%20b%2Fc%3Fd%25e");
  EXPECT_EQ(PathEscape("stable-1700000000-abcdef1"), "stable-1700000000-abcdef1");
  EXPECT_EQ(StatusLine(404), "404 Not Found");
  // A code with no known phrase gives the bare number.
  EXPECT_EQ(StatusLine(599), "599");
}

}  // namespace
