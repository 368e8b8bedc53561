// The profile-sign copier over a certificate storage laid out as the edge
// keeps it.

#include "edge/profile_sign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edge/files.h"
#include "support/edge/certs.h"
#include "support/edge/test_dir.h"

namespace steerd::edge {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testing::PemPair;
using testing::SelfSigned;

constexpr char kHost[] = "profile-sign.example.test";

class ProfileSignTest : public ::testing::Test {
 protected:
  // Stores the pair as the issuer's directory holds it; without a key when
  // asked.
  void Store(const std::string& issuer, const PemPair& pair, bool with_key = true) {
    fs::path dir = root_ / "storage" / "certificates" / issuer / kHost;
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(kHost) + ".crt")) << pair.certificate;
    if (with_key) std::ofstream(dir / (std::string(kHost) + ".key")) << pair.key;
  }

  ProfileSignSync Copier() {
    return ProfileSignSync({(root_ / "storage").string(), SignDir(), " Example.TEST ",
                            [this](std::string_view l) { log_.emplace_back(l); }});
  }
  std::string SignDir() const { return (root_ / "sign").string(); }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testing::TestDir dir_{"profile-sign"};
  const fs::path root_ = dir_.path();
  std::vector<std::string> log_;
};

TEST_F(ProfileSignTest, NothingIssuedYetLeavesNoTrace) {
  // A key without its certificate, and a certificate without its key.
  Store("local", SelfSigned(kHost, -hours(1), hours(24)), false);
  fs::create_directories(root_ / "storage" / "certificates" / "other" / kHost);
  std::ofstream(root_ / "storage" / "certificates" / "other" / kHost /
                (std::string(kHost) + ".key"))
      << "key without certificate";
  auto copier = Copier();
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  EXPECT_FALSE(fs::exists(SignDir()));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(copier.Commit(Context::Background()));
}

TEST_F(ProfileSignTest, NewestValidCertificateAcrossIssuersIsInstalledOnce) {
  const PemPair expired = SelfSigned(kHost, -hours(48), -hours(1));
  const PemPair older = SelfSigned(kHost, -hours(10), hours(24));
  const PemPair newest = SelfSigned(kHost, -hours(1), hours(24));
  const PemPair future = SelfSigned(kHost, hours(1), hours(48));
  // Name order would pick the expired or the older copy.
  Store("a-expired", expired);
  Store("b-older", older);
  Store("c-newest", newest);
  Store("d-not-yet", future);
  auto copier = Copier();
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  EXPECT_EQ(*ReadWhole(SignDir() + "/cert.pem"), newest.certificate);
  EXPECT_EQ(*ReadWhole(SignDir() + "/key.pem"), newest.key);
  EXPECT_EQ(Mode(SignDir()), 0700u);
  EXPECT_EQ(Mode(SignDir() + "/cert.pem"), 0644u);
  EXPECT_EQ(Mode(SignDir() + "/key.pem"), 0600u);
  EXPECT_EQ(log_, std::vector<std::string>{"profile-sign: installed " + std::string(kHost) +
                                           " into " + SignDir()});

  // Unchanged: nothing written or logged, but the modes are put right.
  ::chmod((SignDir() + "/key.pem").c_str(), 0644);
  struct stat before {};
  ::stat((SignDir() + "/cert.pem").c_str(), &before);
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  struct stat after {};
  ::stat((SignDir() + "/cert.pem").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Mode(SignDir() + "/key.pem"), 0600u);
  EXPECT_EQ(log_.size(), 1u);

  // A renewal replaces the pair.
  const PemPair renewed = SelfSigned(kHost, -hours(0), hours(24));
  Store("c-newest", renewed);
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  EXPECT_EQ(*ReadWhole(SignDir() + "/key.pem"), renewed.key);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_FALSE(fs::exists(SignDir() + "/key.pem.tmp"));
}

}  // namespace
}  // namespace steerd::edge
