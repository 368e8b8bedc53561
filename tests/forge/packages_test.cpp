/*
 * Exercises the client for release packages against a fake registry: listing versions, deriving
 * channels from them, and resolving a version to a download with its checksum. A version reads
 * channel, ten-digit timestamp, seven lowercase hex digits, and channel names as well as the
 * choice of the latest release rest on that form. Most tests fill the registry, build a client
 * with Vyrd and compare results, error texts or the requests received.
 */
#include "forge/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"

using steerd::Context;
using steerd::testing::FakeRegistry;
using namespace steerd::forge;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The blanks and slashes around the base URL make each test that uses this client check the
// trimming too. The empty platform stands for linux-amd64, as the file name in the resolved
// release shows.
GenericPackages Vyrd(const FakeRegistry& reg, std::string token = "") {
  return GenericPackages{.base_url = " " + reg.base_url() + "// ",
                         .owner = "ops",
                         .package = "vyrd",
                         .token = std::move(token),
                         .http = nullptr,
                         .platform = ""};
}

// The end of the listing is judged by the raw size of a page, not by what is left after filtering.
// Page 1 keeps 45 of its 50 entries, and a client that counted those would stop early and could
// miss later pages.
TEST(GenericPackagesTest, ListsEveryPageFilteringOtherPackagesAndBlankVersions) {
  FakeRegistry reg;
  // Page 1 holds exactly 50 entries, 5 of which are not ours; page 2 is empty.
  for (int i = 0; i < 45; i++) {
    // Starting at 10 keeps the suffix at two digits for all 45 values, so every timestamp has ten
    // digits.
    reg.ListOnly("ops", "vyrd", "stable-17000000" + std::to_string(10 + i) + "-abcdef1");
  }
  reg.ListOnly("ops", "vyrd-tools", "stable-1700000099-abcdef1");
  reg.ListOnly("ops", "vyrd-tools", "stable-1700000098-abcdef1");
  reg.ListOnly("ops", "vyrd", "  ");
  reg.ListOnly("ops", "vyrd", "");
  // Together with myvyrd this covers names that contain vyrd at the start or at the end; only the
  // exact name may pass.
  reg.ListOnly("ops", "myvyrd", "x");
  auto versions = Vyrd(reg).ListVersions(Context::Background());
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_EQ(versions->size(), 45u);
  EXPECT_TRUE(std::is_sorted(versions->begin(), versions->end()));
  auto reqs = reg.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "/api/v1/packages/ops?type=generic&q=vyrd&page=1&limit=50");
  EXPECT_EQ(reqs[1], "/api/v1/packages/ops?type=generic&q=vyrd&page=2&limit=50");

  FakeRegistry empty;
  auto none = Vyrd(empty).ListVersions(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(GenericPackagesTest, ChannelsAndLatestReadOnlyWellFormedVersions) {
  FakeRegistry reg;
  const std::string archive = steerd::testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755}});
  // The malformed entries are chosen to do harm if accepted: the one with capital hex digits has
  // the highest timestamp and would become the latest stable, and the beta one, with a nine-digit
  // timestamp, would create a channel. The preview-a-b entry shows that a channel may contain
  // hyphens, so a version has to be split from its end.
  for (std::string v :
       {"stable-1700000000-fffffff", "stable-1700000500-0000001", "stable-1700000500-0000000",
        "stable-1800000000-ABCDEF1", "stable", "preview-a-b-1700000000-abcdef1",
        "preview-x-1700000000-abcdef1", "beta-170000000-abcdef1"}) {
    reg.ListOnly("ops", "vyrd", v);
  }
  const std::string digest =
      reg.PublishRelease("ops", "vyrd", "stable-1700000500-0000001", archive);
  auto pkgs = Vyrd(reg);
  auto ctx = Context::Background();

  EXPECT_THAT(*pkgs.Channels(ctx, ""), ElementsAre("preview-a-b", "preview-x", "stable"));
  EXPECT_THAT(*pkgs.ListTags(ctx), ElementsAre("preview-a-b", "preview-x", "stable"));
  EXPECT_THAT(*pkgs.Channels(ctx, "preview-"), ElementsAre("preview-a-b", "preview-x"));

  // The timestamp decides first, so the fffffff version loses in spite of its higher suffix. Two
  // versions share 1700000500, and the greater text, 0000001, wins.
  auto latest = pkgs.Latest(ctx, "stable");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, (Release{.component = "vyrd",
                              .channel = "stable",
                              .version = "stable-1700000500-0000001",
                              .file = "vyrd-linux-amd64.tar.gz",
                              .url = reg.base_url() +
                                     "/api/packages/ops/generic/vyrd/stable-1700000500-0000001/"
                                     "vyrd-linux-amd64.tar.gz",
                              .sha256 = digest}));

  // The only beta entry is malformed, so the channel counts as unpublished, an error callers can
  // tell from others with IsNoPublishedRelease.
  auto beta = pkgs.Latest(ctx, "beta");
  ASSERT_FALSE(beta);
  EXPECT_TRUE(IsNoPublishedRelease(beta.error()));
  EXPECT_EQ(beta.error().Message(), "no published release for channel: beta");
  EXPECT_EQ(pkgs.Latest(ctx, "  ").error().Message(), "channel is empty");
  EXPECT_EQ(pkgs.Resolve(ctx, "stable").error().Message(),
            "version \"stable\" does not carry a channel");
}

TEST(GenericPackagesTest, ChecksumFailuresNameTheVersion) {
  FakeRegistry reg;
  const std::string v = "stable-1700000000-abcdef1";
  // Only the archive is published, without its checksum file, so resolving must fail instead of
  // returning a release that has no digest.
  reg.Publish("ops", "vyrd", v, "vyrd-linux-amd64.tar.gz", "x");
  auto ctx = Context::Background();
  auto missing = Vyrd(reg).Resolve(ctx, v);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message(),
      "read release checksum " + v + ": 404 Not Found: {\"message\":\"package does not exist\"}");

  // The 64 characters are valid hex digits, so the refusal comes from the tab and what follows it.
  reg.Publish("ops", "vyrd", v, "vyrd-linux-amd64.tar.gz.sha256", std::string(64, 'a') + "\tf");
  auto tabbed = Vyrd(reg).Resolve(ctx, v);
  ASSERT_FALSE(tabbed);
  EXPECT_THAT(tabbed.error().Message(),
              HasSubstr("release checksum for " + v + " is not a sha256"));
}

TEST(GenericPackagesTest, RegistryFailuresAreSummarised) {
  FakeRegistry reg;
  std::string page;
  // Each round adds 25 characters, 20000 in all. The message must fold runs of blanks and newlines
  // into single spaces and cut the rest, so that an HTML error page stays readable in one line.
  for (int i = 0; i < 800; i++) page += "<div>\n  failure   </div>\n";  // ~20 kB
  reg.FailNext("/api/v1/packages/", 1, 500, page);
  auto r = Vyrd(reg).ListVersions(Context::Background());
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  EXPECT_TRUE(
      msg.starts_with("list generic packages: 500 Internal Server Error: <div> failure </div>"))
      << msg;
  EXPECT_TRUE(msg.ends_with("... (truncated)")) << msg;

  // A body that can't be decoded is an error with the same prefix as a failed status, not an empty
  // list.
  reg.FailNext("/api/v1/packages/", 1, 200, "{not json");
  EXPECT_THAT(Vyrd(reg).ListVersions(Context::Background()).error().Message(),
              HasSubstr("list generic packages: "));

  struct Case {
    GenericPackages p;
    std::string message;
  } cases[] = {
      {{.base_url = " / ", .owner = "ops", .package = "vyrd"},
       "generic package registry URL is not configured"},
      {{.base_url = "https://forge.test", .owner = " ", .package = "vyrd"},
       R"(generic package needs owner and name, got " "/"vyrd")"},
      {{.base_url = "https://forge.test", .owner = "ops", .package = ""},
       R"(generic package needs owner and name, got "ops"/"")"},
      // A token never travels in the clear to another host.
      {{.base_url = "http://forge.example.test",
        .owner = "ops",
        .package = "vyrd",
        .token = "secret"},
       "list generic packages: forge token is sent only over https, not to "
       "http://forge.example.test:80"},
  };
  for (const auto& c : cases) {
    auto e = c.p.ListVersions(Context::Background());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.message);
  }
}

// The fake registry demands a token. One made of blanks is trimmed to nothing and sent as no
// header at all, hence the empty first entry; the second loses its space and newline, which could
// not stand in a header value.
TEST(GenericPackagesTest, SendsTheTrimmedTokenOnlyWhenSet) {
  FakeRegistry reg("s3cret");
  auto denied = Vyrd(reg, "  ").ListVersions(Context::Background());
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().Message(), HasSubstr("401"));
  ASSERT_TRUE(Vyrd(reg, " s3cret\n").ListVersions(Context::Background()));
  EXPECT_THAT(reg.authorizations(), ElementsAre("", "token s3cret"));
}

// Owner and file name are escaped separately, with %20 for a space, so the slashes between
// segments stay as they are.
TEST(GenericPackagesTest, DownloadUrlEscapesEachSegment) {
  GenericPackages p{.base_url = "https://forge.test/", .owner = "my org", .package = "vyrd"};
  EXPECT_EQ(*p.DownloadURL("stable-1700000000-abcdef1", "a b.tar.gz"),
            "https://forge.test/api/packages/my%20org/generic/vyrd/stable-1700000000-abcdef1/"
            "a%20b.tar.gz");
}

}  // namespace
