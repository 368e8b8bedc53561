/*
 * Drives EnsureRelease from an image reference to an unpacked directory in the store. A reference
 * names a component and a channel, with an optional digest that pins it. The resolver finds the
 * release, the store downloads and checks it, and the result carries both the path and the release
 * record. A pinned release already in the store skips the resolver, so the tests also pass a null
 * one.
 */
#include "artifacts/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/runtime/temp_dir.h"

using steerd::Context;
using steerd::testing::BuildTarGz;
using steerd::testing::FakeRegistry;
using namespace steerd::artifacts;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// Each test gets a new fixture, so its registry and store start empty.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    // The few attempts and the short backoff limit how long a retried download can hold up a test.
    store_ = Store{.root = dir_.path() + "/releases", .attempts = 2, .backoff = 10ms};
    resolver_.base_url = registry_.base_url();
    resolver_.owner = "ops";
  }
  // Returns the archive's digest, which is also the name of its directory in the store.
  std::string Publish(const std::string& version, const std::string& text) {
    return registry_.PublishRelease(
        "ops", "vyrd", version, BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = text}}));
  }
  steerd::testing::TempDir dir_;
  FakeRegistry registry_;
  Store store_;
  GenericPackageResolver resolver_;
};

TEST_F(InstallTest, ResolvesDownloadsAndUnpacksTheNewestOfAChannel) {
  Publish("stable-1700000000-aaaaaaa", "old");
  // The higher number, 1700000900 against 1700000000, makes this the newest of "stable". The
  // preview release has a higher one still, but it belongs to another channel and must not win.
  const std::string digest = Publish("stable-1700000900-bbbbbbb", "new");
  Publish("preview-x-1800000000-ccccccc", "preview");

  // The port's colon must not be read as the start of the channel. The host is not contacted
  // either, since the resolver asks its own base_url.
  auto got = EnsureRelease(Context::Background(), &resolver_, store_,
                           "registry.example.test:5000/ops/vyrd:stable");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, store_.root + "/" + digest);
  EXPECT_EQ(got->release.version, "stable-1700000900-bbbbbbb");
  EXPECT_EQ(got->release.sha256, digest);
  EXPECT_EQ(steerd::testing::ReadWholeFile(got->path + "/bin/vyrd"), "new");
}

TEST_F(InstallTest, APinnedReleaseWorksOfflineFromTheStore) {
  const std::string digest = Publish("stable-1700000000-aaaaaaa", "pinned");
  // An upper-case digest must find the same release, and the store path below stays in lower case.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ref = "vyrd:stable@" + upper;

  // Not cached: the channel must still publish exactly that digest.
  auto first = EnsureRelease(Context::Background(), &resolver_, store_, ref);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->release.version, "stable-1700000000-aaaaaaa");

  // Cached: no resolver and no forge needed, even after the channel moved.
  Publish("stable-1700009999-ddddddd", "moved on");
  // Counted after the publish above, so the later comparison covers the offline call alone.
  const size_t requests = registry_.requests().size();
  auto offline = EnsureRelease(Context::Background(), nullptr, store_, ref);
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_EQ(offline->path, store_.root + "/" + digest);
  // With no forge to ask, the record is built from the reference: the version is "stable@" and 12
  // digits instead of the published one, and file and url stay empty.
  EXPECT_EQ(offline->release, (steerd::forge::Release{.component = "vyrd",
                                                      .channel = "stable",
                                                      .version = "stable@" + digest.substr(0, 12),
                                                      .sha256 = digest}));
  EXPECT_EQ(registry_.requests().size(), requests);

  // Not cached and no longer the newest of its channel.
  ASSERT_TRUE(store_.Prune({}).status);
  // The store was just emptied and the channel now offers stable-1700009999-ddddddd. The pin must
  // fail rather than install that newer release.
  auto gone = EnsureRelease(Context::Background(), &resolver_, store_, ref);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "pinned release vyrd@" + digest + " is no longer published on channel stable");
  auto no_resolver = EnsureRelease(Context::Background(), nullptr, store_, ref);
  ASSERT_FALSE(no_resolver);
  EXPECT_EQ(no_resolver.error().Message(),
            "release vyrd@" + digest + " is not cached and no resolver is configured");
}

TEST_F(InstallTest, FailuresNameTheStep) {
  auto ctx = Context::Background();
  EXPECT_EQ(EnsureRelease(ctx, &resolver_, store_, " ").error().Message(),
            "desired image reference is empty");
  // Unlike a pinned reference, one with only a channel has no digest to look up in the store, so
  // it needs a resolver.
  EXPECT_EQ(EnsureRelease(ctx, nullptr, store_, "vyrd:stable").error().Message(),
            "release resolver is not configured");

  auto none = EnsureRelease(ctx, &resolver_, store_, "vyrd:beta");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "resolve vyrd channel beta: no published release for channel: beta");
  // The added step text must not hide the kind of error from callers.
  EXPECT_TRUE(steerd::forge::IsNoPublishedRelease(none.error()));

  // The checksum has the form of a digest, 64 hex digits, so it is accepted as one and the failure
  // comes only when the download is compared with it.
  registry_.Publish("ops", "vyrd", "stable-1700000000-aaaaaaa", "vyrd-linux-amd64.tar.gz", "junk");
  registry_.Publish("ops", "vyrd", "stable-1700000000-aaaaaaa", "vyrd-linux-amd64.tar.gz.sha256",
                    std::string(64, 'e'));
  auto bad = EnsureRelease(ctx, &resolver_, store_, "vyrd:stable");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              HasSubstr("install release stable-1700000000-aaaaaaa: download "));
  EXPECT_THAT(bad.error().Message(), HasSubstr("sha256 mismatch"));
}

TEST_F(InstallTest, TheDirectorySourceInstallsTheSameWay) {
  const std::string archive = BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = "local"}});
  const std::string digest = steerd::testing::Sha256Hex(archive);
  std::filesystem::create_directories(dir_ / "local");
  std::ofstream(dir_ / "local/vyrd-linux-amd64.tar.gz", std::ios::binary) << archive;
  // Here the checksum file holds the digest alone, without the file name after it, and that is
  // accepted too.
  std::ofstream(dir_ / "local/vyrd-linux-amd64.tar.gz.sha256") << digest << "\n";
  DirReleaseResolver local;
  local.root = dir_ / "local";
  // Any channel name works with a directory source, and it returns in the version.
  auto got = EnsureRelease(Context::Background(), &local, store_, "vyrd:anything");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(steerd::testing::ReadWholeFile(got->path + "/bin/vyrd"), "local");
  EXPECT_EQ(got->release.version, "anything@" + digest.substr(0, 12));
}

}  // namespace
