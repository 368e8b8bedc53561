/*
 * Resolves packages from a plain directory that holds an archive and, beside it, a .sha256 file.
 * The first test goes through DirReleaseResolver, which takes the package and channel per call,
 * and the second through DirPackages, which holds the package itself. Both write the files to a
 * temporary directory first and then compare the release or the exact error text.
 */
#include "artifacts/dir_packages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "artifacts/resolver.h"
#include "forge/release.h"
#include "support/artifacts/tarball.h"
#include "support/runtime/temp_dir.h"

using namespace steerd::artifacts;

namespace {

TEST(DirPackagesTest, EveryChannelResolvesToTheOneArchive) {
  steerd::testing::TempDir dir;
  const std::string archive = steerd::testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755}});
  const std::string digest = steerd::testing::Sha256Hex(archive);
  std::ofstream(dir / "vyrd-linux-amd64.tar.gz") << archive;
  std::ofstream(dir / "vyrd-linux-amd64.tar.gz.sha256") << digest << "  vyrd-linux-amd64.tar.gz\n";

  DirReleaseResolver resolver;
  // The spaces and the trailing slash must be trimmed: the expected URL has a single slash before
  // the file name.
  resolver.root = " " + dir.path() + "/ ";
  for (std::string channel : {"stable", " preview-x "}) {
    auto r = resolver.Resolve(steerd::Context::Background(), "vyrd", channel);
    ASSERT_TRUE(r) << r.error().Message();
    // The directory has one archive for all channels, so the channel only shapes the version: its
    // trimmed name, "@" and the first 12 digits of the digest.
    const std::string trimmed = channel == "stable" ? "stable" : "preview-x";
    EXPECT_EQ(*r,
              (steerd::forge::Release{.component = "vyrd",
                                      .channel = trimmed,
                                      .version = trimmed + "@" + digest.substr(0, 12),
                                      .file = "vyrd-linux-amd64.tar.gz",
                                      .url = "file://" + dir.path() + "/vyrd-linux-amd64.tar.gz",
                                      .sha256 = digest}));
  }

  // A missing archive must count as an unpublished release, not as a read failure, so callers can
  // tell the two apart.
  auto missing = resolver.Resolve(steerd::Context::Background(), "mcp", "stable");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(steerd::forge::IsNoPublishedRelease(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "no published release for channel: " + dir.path() + " holds no mcp-linux-amd64.tar.gz");
}

TEST(DirPackagesTest, RefusesBadSettings) {
  steerd::testing::TempDir dir;
  std::ofstream(dir / "vyrd-linux-amd64.tar.gz") << "x";
  std::ofstream(dir / "vyrd-linux-amd64.tar.gz.sha256") << "not a digest";
  // Each case spoils one setting and leaves the others usable, so the message can only come from
  // that one.
  struct Case {
    DirPackages p;
    std::string channel, message;
  } cases[] = {
      {{.root = dir.path(), .package = "vyrd"}, " ", "channel is empty"},
      {{.root = " ", .package = "vyrd"}, "stable", "local release directory is not configured"},
      {{.root = dir.path(), .package = " "},
       "stable",
       "local release directory needs a package name"},
      {{.root = dir.path(), .package = "../vyrd"},
       "stable",
       R"(package "../vyrd" is not a file name)"},
      {{.root = dir.path(), .package = "vyrd"},
       "stable",
       "release checksum for vyrd is not a sha256 digest: not a digest"},
      {{.root = dir.path(), .package = "vyrd", .platform = "linux-arm64"},
       "stable",
       "no published release for channel: " + dir.path() + " holds no vyrd-linux-arm64.tar.gz"},
  };
  for (const auto& c : cases) {
    auto r = c.p.Resolve(c.channel);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Removed only after the loop, because the malformed digest case above needs the file to exist.
  std::filesystem::remove(dir / "vyrd-linux-amd64.tar.gz.sha256");
  auto no_sum = DirPackages{.root = dir.path(), .package = "vyrd"}.Resolve("stable");
  ASSERT_FALSE(no_sum);
  // Only the start is compared; the cause that follows is left open.
  EXPECT_TRUE(no_sum.error().Message().starts_with("read release checksum vyrd: "));
}

}  // namespace
