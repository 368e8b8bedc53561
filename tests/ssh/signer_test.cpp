/*
 * Checks how LoadSigner accepts or refuses private key files and how CheckHostKey compares a
 * pinned key with a presented one. The fixture makes keys with the ssh-keygen program in a
 * temporary directory, so that tool must be installed. Its .pub files and fingerprints serve as
 * the independent reference for what the code under test returns.
 */
#include "ssh/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/handshake.h"

namespace steerd::ssh {
namespace {
namespace fs = std::filesystem;

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/steerd-sshkey-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The empty passphrase leaves the key unencrypted and stops ssh-keygen from prompting. args goes
  // into the shell command unquoted, so it may hold several options.
  std::string Keygen(const std::string& name, const std::string& args) {
    std::string path = dir_ + "/" + name;
    std::string cmd = "ssh-keygen -q -N '' " + args + " -f " + path + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(KeyFiles, LoadsAnEd25519KeyInEitherEncoding) {
  // The first key is in OpenSSH's own format and the second in PKCS8. The explicit comment on the
  // first gives the public key text something to cut off.
  const std::vector<std::string> encodings = {"-t ed25519 -C operator@host", "-t ed25519 -m PKCS8"};
  for (size_t i = 0; i < encodings.size(); ++i) {
    const std::string& args = encodings[i];
    std::string path = Keygen("key" + std::to_string(i), args);
    auto signer = LoadSigner(path);
    ASSERT_TRUE(signer) << args << ": " << signer.error().Message();
    // The file reads "type base64 comment"; the expected key ends before the second blank.
    std::string pub = Read(path + ".pub");
    // The public key without comment or line end.
    EXPECT_EQ((*signer)->PublicKey(), pub.substr(0, pub.find(' ', pub.find(' ') + 1))) << args;
  }
}

TEST_F(KeyFiles, RefusesWhatIsNoUsableNodeKey) {
  // Each file below is meant to break one rule only, so that its own message is reached. This one
  // is well-formed and private, but of the wrong type.
  std::string rsa = Keygen("rsa", "-t rsa -b 2048");
  std::string loose = Keygen("loose", "-t ed25519");
  ::chmod(loose.c_str(), 0644);
  std::string foreign = Keygen("foreign", "-t ed25519");
  // Handing a file to another uid needs privilege, so this test has to run as root or with the
  // matching capability. A gid of -1 leaves the group alone, and the mode stays 0600, so ownership
  // is the only fault.
  ASSERT_EQ(::chown(foreign.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  // Gets mode 0600 further down, so that it passes the permission check and fails in the parser.
  std::string garbage = dir_ + "/garbage";
  std::ofstream(garbage) << "not a key\n";
  ::chmod(garbage.c_str(), 0600);
  std::string missing = dir_ + "/missing";

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {missing, "node key " + missing +
                    " does not exist; create it on the host with `ssh-keygen "
                    "-t ed25519 -N \"\" -f " +
                    missing + "` and install the public key on the targets"},
      {rsa, "node key " + rsa + " is ssh-rsa; steerd requires an ed25519 key"},
      {loose, "node key " + loose + " must belong to the daemon's user (uid " +
                  std::to_string(::geteuid()) +
                  ") and give group and others no access; it has mode 0644 and belongs to uid " +
                  std::to_string(::geteuid())},
      {foreign, "node key " + foreign + " must belong to the daemon's user (uid " +
                    std::to_string(::geteuid()) +
                    ") and give group and others no access; it has mode 0600 and belongs to uid " +
                    std::to_string(::geteuid() + 1)},
      {garbage, "parse node key " + garbage + ": not an unencrypted SSH private key"},
      {dir_, "node key " + dir_ + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto signer = LoadSigner(c.path);
    ASSERT_FALSE(signer) << c.path;
    EXPECT_EQ(signer.error().Message(), c.want);
  }
}

TEST_F(KeyFiles, HostKeyCheckComparesWholeTextsAndNamesFingerprints) {
  std::string a = Keygen("a", "-t ed25519");
  std::string b = Keygen("b", "-t ed25519");
  auto key_of = [&](const std::string& path) {
    std::string pub = Read(path + ".pub");
    return pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  };
  // ssh-keygen -l prints the key size, the fingerprint, the comment and the type. For "256
  // SHA256:abc me (ED25519)" this takes the text between the first and second blank, "SHA256:abc".
  auto fingerprint_of = [&](const std::string& path) {
    std::string out;
    FILE* p = ::popen(("ssh-keygen -l -E sha256 -f " + path + ".pub").c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out.substr(out.find(' ') + 1, out.find(' ', out.find(' ') + 1) - out.find(' ') - 1);
  };
  const std::string presented = key_of(a);
  // An empty pin accepts whatever key is presented, which is the first contact. Blanks and line
  // ends around a pin are ignored.
  EXPECT_TRUE(CheckHostKey("", presented, "h:22"));
  EXPECT_TRUE(CheckHostKey("  " + presented + "\n", presented, "h:22"));

  // The key is the same, but a comment inside the pin makes the texts differ, and that counts as a
  // mismatch.
  auto commented = CheckHostKey(presented + " root@a", presented, "h:22");
  ASSERT_FALSE(commented);
  // Two different valid keys: the message gives the pinned fingerprint first and the presented one
  // second.
  auto other = CheckHostKey(key_of(b), presented, "h:2222");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "host key mismatch for h:2222: pinned " + fingerprint_of(b) + ", host presented " +
                fingerprint_of(a) +
                "; if the host was rebuilt, clear its pinned key deliberately before reconnecting");
  // This pin cannot be parsed as a key and so has no fingerprint; the message shows its raw text
  // instead.
  auto unparsable = CheckHostKey("ssh-ed25519 bm90IGEga2V5", presented, "h:22");
  ASSERT_FALSE(unparsable);
  EXPECT_NE(unparsable.error().Message().find("pinned ssh-ed25519 bm90IGEga2V5, host presented " +
                                              fingerprint_of(a)),
            std::string::npos)
      << unparsable.error().Message();
}

}  // namespace
}  // namespace steerd::ssh
