// The profile-sign copier over a certificate storage laid out as the edge
// keeps it.

#include "edge/profile_sign.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// The copier is given only the base host and must derive this name from it, even from the padded "
// Example.TEST ".
constexpr char kHost[] = "profile-sign.example.test";

class ProfileSignTest : public ::testing::Test {
 protected:
  // Stores the pair as the issuer's directory holds it; without a key when
  // asked.
  void Store(const std::string& issuer, const PemPair& pair, bool with_key = true) {
    // Mirrors Caddy's storage layout, certificates/<issuer>/<host>/<host>.crt with the key beside
    // it. Storing again for the same issuer overwrites the files, which is how the tests play a
    // renewal.
    fs::path dir = root_ / "storage" / "certificates" / issuer / kHost;
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(kHost) + ".crt")) << pair.certificate;
    if (with_key) std::ofstream(dir / (std::string(kHost) + ".key")) << pair.key;
  }

  // The logger writes into the fixture through this, so a copier must not outlive its test. No
  // signing group is given.
  ProfileSignSync Copier() {
    return ProfileSignSync({(root_ / "storage").string(), SignDir(), " Example.TEST ",
                            [this](std::string_view l) { log_.emplace_back(l); }});
  }
  std::string SignDir() const { return (root_ / "sign").string(); }
  // Gives 0 when the file cannot be read by stat, so a missing file fails the mode checks. The
  // mask keeps the setuid, setgid and sticky bits besides the permissions.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testing::TestDir dir_{"profile-sign"};
  // Initialized from dir_, so it has to stay declared after it.
  const fs::path root_ = dir_.path();
  std::vector<std::string> log_;
};

TEST_F(ProfileSignTest, NothingIssuedYetLeavesNoTrace) {
  // A key without its certificate, and a certificate without its key.
  Store("local", SelfSigned(kHost, -hours(1), hours(24)), false);
  // Built by hand because Store always writes a certificate.
  fs::create_directories(root_ / "storage" / "certificates" / "other" / kHost);
  std::ofstream(root_ / "storage" / "certificates" / "other" / kHost /
                (std::string(kHost) + ".key"))
      << "key without certificate";
  auto copier = Copier();
  // Having nothing to install is a success, not an error, and does not even create the target
  // directory.
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  EXPECT_FALSE(fs::exists(SignDir()));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(copier.Commit(Context::Background()));
}

TEST_F(ProfileSignTest, NewestValidCertificateAcrossIssuersIsInstalledOnce) {
  // The two offsets are the start and end of validity, relative to now. The older and newest pairs
  // end at about the same time, so the start decides between them; the future pair starts last and
  // ends last, yet must lose.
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
  EXPECT_EQ(Mode(SignDir()), 0755u);
  EXPECT_EQ(Mode(SignDir() + "/cert.pem"), 0644u);
  // The key is closed to everyone but owner and group, while the certificate is readable by all.
  EXPECT_EQ(Mode(SignDir() + "/key.pem"), 0640u);
  EXPECT_EQ(log_, std::vector<std::string>{"profile-sign: installed " + std::string(kHost) +
                                           " into " + SignDir()});

  // Unchanged: nothing written or logged, but the modes are put right.
  ::chmod((SignDir() + "/key.pem").c_str(), 0644);
  struct stat before {};
  ::stat((SignDir() + "/cert.pem").c_str(), &before);
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  struct stat after {};
  ::stat((SignDir() + "/cert.pem").c_str(), &after);
  // The same inode shows that cert.pem was not replaced by a freshly written file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Mode(SignDir() + "/key.pem"), 0640u);
  EXPECT_EQ(log_.size(), 1u);

  // A renewal replaces the pair.
  const PemPair renewed = SelfSigned(kHost, -hours(0), hours(24));
  Store("c-newest", renewed);
  ASSERT_TRUE(copier.Reconcile(Context::Background()));
  EXPECT_EQ(*ReadWhole(SignDir() + "/key.pem"), renewed.key);
  EXPECT_EQ(log_.size(), 2u);
  // A finished replacement leaves no temporary key file behind.
  EXPECT_FALSE(fs::exists(SignDir() + "/key.pem.tmp"));
}

// A group made on the host for one test and removed with the object.
class HostGroup {
 public:
  HostGroup() : name_("steerd-sign-" + std::to_string(::getpid())) {
    (void)std::system(("groupdel " + name_ + " 2>/dev/null").c_str());
    // The command before this clears a group left by an aborted run with the same process id; its
    // failure is the normal case and is ignored.
    ok_ = std::system(("groupadd " + name_).c_str()) == 0;
    // Copies the id right away, because getgrnam returns storage that a later lookup may
    // overwrite.
    if (struct group* g = ::getgrnam(name_.c_str()); ok_ && g != nullptr) gid_ = g->gr_gid;
  }
  ~HostGroup() {
    // Removes only a group that this object itself created.
    if (ok_) (void)std::system(("groupdel " + name_).c_str());
  }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }
  // An id of 0 means the lookup failed; it is also root's own group, with which the access checks
  // would prove nothing.
  bool ok() const { return ok_ && gid_ != 0; }

 private:
  std::string name_;
  bool ok_ = false;
  gid_t gid_ = 0;
};

// Whether a process of another user, with only the given supplementary
// groups, can open the file for reading.
bool ReadableAs(const std::string& path, uid_t uid, const std::vector<gid_t>& groups) {
  constexpr gid_t kNoGroup = 65534;
  // A child process changes its identity, so the test itself stays root for the steps that follow.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order is fixed: setgroups and setgid need root, which setuid gives up. The child leaves
    // through _exit so that it does not run the exit handlers or flush the buffers inherited from
    // the test.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNoGroup) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(2);
    }
    // Opening also needs search permission on every parent directory, so the mode of the signing
    // directory is tested along with the file's.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 2 means that the change of user failed. Without this check such a failure would look
  // like a refused read and satisfy the EXPECT_FALSE on the stranger.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become uid " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ProfileSignTest, TenantWorkloadsOfTheSigningGroupReadThePairAndNobodyElseTheKey) {
  ASSERT_EQ(::geteuid(), 0u) << "reading as other users needs root";
  HostGroup group;
  ASSERT_TRUE(group.ok()) << "groupadd " << group.name();
  const PemPair issued = SelfSigned(kHost, -hours(1), hours(24));
  Store("local", issued);
  // What an earlier copier left behind: the pair for the daemon's user only.
  fs::create_directories(SignDir());
  ::chmod(SignDir().c_str(), 0700);
  // The same pair as in the storage, so the first pass finds the content unchanged and has only
  // modes and group to correct.
  std::ofstream(SignDir() + "/cert.pem") << issued.certificate;
  std::ofstream(SignDir() + "/key.pem") << issued.key;
  ::chmod((SignDir() + "/key.pem").c_str(), 0600);

  // No logger is given here; the last value names the group that may read the key.
  ProfileSignOptions options{(root_ / "storage").string(), SignDir(), "example.test", nullptr,
                             group.name()};
  ProfileSignSync copier(options);
  // Unchanged pair: only its modes and group are put right. Then a renewal
  // that is written anew.
  const PemPair renewed = SelfSigned(kHost, -hours(0), hours(24));
  // The first round corrects existing files, the second writes new ones; both must end with the
  // same group and modes.
  for (const bool renew : {false, true}) {
    if (renew) Store("local", renewed);
    ASSERT_TRUE(copier.Reconcile(Context::Background()));
    EXPECT_EQ(*ReadWhole(SignDir() + "/key.pem"), renew ? renewed.key : issued.key);
    for (const char* name : {"cert.pem", "key.pem"}) {
      struct stat st {};
      ASSERT_EQ(::stat((SignDir() + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, group.gid()) << name;
    }
    EXPECT_EQ(Mode(SignDir()), 0755u);
    EXPECT_EQ(Mode(SignDir() + "/key.pem"), 0640u);

    // The numbers need no accounts on the host, as setuid takes any id. Only the tenant is given
    // the signing group.
    constexpr uid_t kTenant = 61001, kStranger = 61002;
    EXPECT_TRUE(ReadableAs(SignDir() + "/key.pem", kTenant, {group.gid()})) << renew;
    EXPECT_TRUE(ReadableAs(SignDir() + "/cert.pem", kTenant, {group.gid()})) << renew;
    // Mode 0640 grants nothing to others, so without the group the key stays closed while the
    // certificate can still be read.
    EXPECT_FALSE(ReadableAs(SignDir() + "/key.pem", kStranger, {})) << renew;
    EXPECT_TRUE(ReadableAs(SignDir() + "/cert.pem", kStranger, {})) << renew;
  }
}

}  // namespace
}  // namespace steerd::edge
