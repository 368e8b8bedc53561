// Host operations on a real node: an sshd on loopback in a mount namespace
// of its own, where the operations write the real paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fleet/host.h"
#include "fleet/teardown.h"
#include "ssh/service.h"
#include "support/fleet/ssh_fleet.h"

namespace steerd::fleet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One node serves the whole suite, while each test gets a connection and a Host of its own. Files
// on the node outlive a test, since nothing here cleans them up: a test that lists /srv in full
// needs it empty at its start, and a unit file touched in one test is still there in the next.
class NodeHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::SshFleet::Start(1);
    ASSERT_TRUE(started) << started.error().Message();
    // The raw pointer takes over ownership and is freed by TearDownTestSuite. If the start failed,
    // the assertion has already returned, fleet_ is still null, and deleting null does nothing.
    fleet_ = started->release();
  }
  static void TearDownTestSuite() { delete fleet_; }

  void SetUp() override {
    auto signer = ssh::LoadSigner(fleet_->KeyPath());
    ASSERT_TRUE(signer) << signer.error().Message();
    ssh::Service service(*signer, 5s);
    auto client = service.DialClient(Context::Background(), fleet_->Target(0));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    host_ = std::make_unique<Host>(*client_);
    // Opening with trunc empties the log of systemctl calls, so that Recorded returns only what
    // the current test caused.
    std::ofstream(fleet_->node(0).dir + "/systemctl.log", std::ios::trunc);
  }
  void TearDown() override {
    // The Host was built on *client_, so it goes first. A SetUp that failed before dialling leaves
    // client_ null, hence the check before Close.
    host_.reset();
    if (client_) (void)client_->Close();
  }

  // A failed script is reported with EXPECT because ASSERT cannot return from a function with a
  // value; the caller then compares against an empty string.
  std::string Inside(const std::string& script) {
    auto out = fleet_->Inside(0, script);
    EXPECT_TRUE(out) << script << ": " << out.error().Message();
    return out ? *out : "";
  }

  static testing::SshFleet* fleet_;
  std::unique_ptr<ssh::Client> client_;
  std::unique_ptr<Host> host_;
  const Context bg_ = Context::Background();
};
testing::SshFleet* NodeHost::fleet_ = nullptr;

TEST_F(NodeHost, InstallFileReportsChangedThenUnchanged) {
  // Large enough for several staging pieces, with every byte value in it.
  std::string body;
  // 7 and 256 share no factor, so any 256 consecutive steps pass through all byte values: i = 36
  // gives 252 and i = 37 gives 259 % 256 = 3.
  for (int i = 0; i < 200000; ++i) body.push_back(static_cast<char>(i * 7 % 256));
  const File file{"/srv/app's config.bin", body, "0640"};

  auto first = host_->InstallFile(bg_, file);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  auto second = host_->InstallFile(bg_, file);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);
  // The -A makes ls show dot files too, so a staging file left beside the target would fail this
  // comparison.
  EXPECT_EQ(Inside("stat -c '%a %s' \"/srv/app's config.bin\"; ls -A /srv"),
            "640 200000\napp's config.bin\n");
  auto read = host_->ReadFile(bg_, file.Path);
  // Two levels are tested: the outer one says whether the read worked, the inner one whether there
  // was a file.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, body);

  // An empty mode stands for 0644, which also replaces the 0640 of the earlier install.
  auto changed = host_->InstallFile(bg_, File{file.Path, "other\n", ""});
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(Inside("stat -c %a \"/srv/app's config.bin\"; cat \"/srv/app's config.bin\""),
            "644\nother\n");

  // A secret is never readable by others while it is staged: an install
  // that stops after staging leaves a private file.
  class StopAfterStaging final : public ssh::Runner {
   public:
    explicit StopAfterStaging(ssh::Runner& next) : next_(next) {}
    ssh::RunOutcome Run(const Context& ctx, const std::string& command) override {
      // Only the command that moves the staged file is cut off, and it never reaches the node. The
      // final chmod travels in that same command, so the 600 seen below comes from the umask of
      // the staging step and not from the requested mode.
      if (command.find("mv -f") != std::string::npos) return {{}, Fail("cut off")};
      return next_.Run(ctx, command);
    }

   private:
    ssh::Runner& next_;
  } cut(*client_);
  auto staged = Host(cut).InstallFile(bg_, File{"/srv/secret", "token", "0600"});
  ASSERT_FALSE(staged);
  EXPECT_EQ(Inside("stat -c %a /srv/.secret.hostops.tmp"), "600\n");

  auto no_dir = host_->InstallFile(bg_, File{"/srv/missing/f", "x", ""});
  ASSERT_FALSE(no_dir);
  // Only the start is compared, because the rest is the remote shell's own wording.
  EXPECT_TRUE(no_dir.error().Message().starts_with("stage /srv/missing/f: remote command exit"))
      << no_dir.error().Message();
}

TEST_F(NodeHost, InstallCredentialInsistsOnAPrivateFileOfItsOwn) {
  const std::string dir = std::string(kCredentialDir);
  const std::string path = dir + "/token";
  auto fresh = host_->InstallCredential(bg_, "token", "s3cret");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(Inside("stat -c '%a %h %u' " + path), "600 1 0\n");

  const std::string refusal =
      path + " is not a regular file this user owns with one link: remote command exit 1: ";
  struct Case {
    const char* name;
    std::string prepare;  // run inside the node before the install
    std::string body;
    bool ok;
  };
  // The cases build on one another, so their order matters. An empty prepare keeps the state the
  // previous case left: the second case raises the link count to 2 and is refused, then the third
  // finds that same file, writes other contents and ends with a new file of one link. The refusals
  // come exactly where the body equals what the path already holds, because then nothing is
  // replaced and the existing file itself has to qualify.
  const std::vector<Case> cases = {
      {"already there, unchanged", "", "s3cret", true},
      {"hard-linked, same contents", "ln -f " + path + " /var/lib/vyr/other", "s3cret", false},
      {"hard-linked, new contents replace it", "", "n3w", true},
      {"foreign-owned, same contents", "chown 4321 " + path, "n3w", false},
      {"foreign-owned, new contents replace it", "", "again", true},
      {"link to a file of the same contents",
       "printf again > /var/lib/vyr/elsewhere; rm -f " + path + "; ln -s /var/lib/vyr/elsewhere " +
           path,
       "again", false},
      {"link replaced by new contents", "", "fresh", true},
  };
  for (const auto& c : cases) {
    if (!c.prepare.empty()) Inside(c.prepare);
    auto got = host_->InstallCredential(bg_, "token", c.body);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // Without -L, stat describes the path itself, so "regular file" shows that the symbolic link
      // is gone and was not written through.
      EXPECT_EQ(Inside("stat -c '%F %h %u %a' " + path + "; cat " + path),
                "regular file 1 0 600\n" + c.body)
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), refusal) << c.name;
    }
  }

  auto removed = host_->RemoveCredential(bg_, "token");
  ASSERT_TRUE(removed && *removed);
  // Removing an absent credential is a success that reports no change.
  auto again = host_->RemoveCredential(bg_, "token");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(NodeHost, DirectoriesTreesAndRemoval) {
  auto made = host_->EnsureDir(bg_, Dir{"/srv/tree/a", "0750"});
  ASSERT_TRUE(made && *made);
  // The result tells whether the directory was created. Here only the mode moves from 0750 to
  // 0700, so it is false although the chmod took effect.
  auto again = host_->EnsureDir(bg_, Dir{"/srv/tree/a", "0700"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Inside("stat -c %a /srv/tree/a"), "700\n");
  auto dir_read = host_->ReadFile(bg_, "/srv/tree");
  ASSERT_TRUE(dir_read);
  // A directory reads like an absent file: no error and no contents.
  EXPECT_FALSE(*dir_read);

  // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/steerd-hosttree-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string local = tmpl;
  fs::create_directories(local + "/bundle/units/drop-ins");
  std::ofstream(local + "/bundle/units/a.service") << "a";
  std::ofstream(local + "/bundle/units/drop-ins/b.conf") << "b";
  std::ofstream(local + "/bundle/top.txt") << "top";
  std::ofstream(local + "/outside.txt") << "not part of the bundle";
  // This file is not in the bundle and has to survive, as InstallTree adds and updates but does
  // not mirror.
  Inside("touch /srv/tree/kept");
  ssh::DirTree tree(local);
  // The name "bundle" selects the subtree and is dropped from the target paths: bundle/top.txt
  // lands at /srv/tree/top.txt, and outside.txt stays behind.
  auto installed = host_->InstallTree(bg_, tree, "bundle", "/srv/tree", "0600");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(*installed);
  auto unchanged = host_->InstallTree(bg_, tree, "bundle", "/srv/tree", "0600");
  ASSERT_TRUE(unchanged && !*unchanged);
  EXPECT_EQ(Inside("cd /srv/tree && find . -type f | sort && stat -c %a units/drop-ins/b.conf"),
            "./kept\n./top.txt\n./units/a.service\n./units/drop-ins/b.conf\n600\n");
  fs::remove_all(local);

  auto present = host_->Exists(bg_, "/srv/tree/units", PathKind::kDirectory);
  ASSERT_TRUE(present && *present);
  auto removed = host_->Remove(bg_, "/srv/tree");
  ASSERT_TRUE(removed && *removed);
  auto gone = host_->Exists(bg_, "/srv/tree", PathKind::kAny);
  ASSERT_TRUE(gone && !*gone);
  auto nothing = host_->Remove(bg_, "/srv/tree");
  ASSERT_TRUE(nothing && !*nothing);
  // The path is one word to the shell: no pattern is expanded.
  Inside("mkdir -p /srv/p1 /srv/p2");
  auto literal = host_->Remove(bg_, "/srv/p*");
  ASSERT_TRUE(literal && !*literal);
  // Both directories must still be there; an unquoted pattern would have matched and removed them.
  EXPECT_EQ(Inside("ls /srv | grep -c '^p'"), "2\n");
}

TEST_F(NodeHost, UnitsAndCommandsOfTheProvisionedHost) {
  auto missing = host_->RequireUnit(bg_, "vyr-demo.service");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsHostNotProvisioned(missing.error()));
  // Without a unit file there is nothing to stop and systemctl is not asked.
  ASSERT_TRUE(host_->StopUnit(bg_, "vyr-demo.service"));

  // An empty file is enough, since a unit counts as installed when its file exists.
  Inside("touch /etc/systemd/system/vyr-demo.service");
  ASSERT_TRUE(host_->RequireUnit(bg_, "vyr-demo.service"));
  ASSERT_TRUE(host_->StartUnit(bg_, "vyr-demo.service"));
  ASSERT_TRUE(host_->StopUnit(bg_, "vyr-demo.service"));
  ASSERT_TRUE(host_->RestartUnit(bg_, "vyr-demo.service"));
  // The log begins with the start, which proves that the StopUnit made before the unit file
  // existed never called systemctl.
  EXPECT_EQ(fleet_->Recorded(0, "systemctl"),
            "start vyr-demo.service\nstop vyr-demo.service\nrestart vyr-demo.service\n");

  // An instance runs from its template: a host with only the template
  // installed has the unit; without either it is missing.
  auto instance = host_->RequireUnit(bg_, "vyr-demo@wg0.service");
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().Message(),
            "/etc/systemd/system/vyr-demo@wg0.service is missing: apply the host's Nix "
            "configuration from ops/nix");
  Inside("touch /etc/systemd/system/vyr-demo@.service");
  EXPECT_TRUE(host_->RequireUnit(bg_, "vyr-demo@wg0.service"));
  EXPECT_FALSE(host_->RequireUnit(bg_, "vyr-other@wg0.service"));
  std::ofstream(fleet_->node(0).dir + "/systemctl.log", std::ios::trunc);
  // StopUnit follows the same template rule: the first call reaches systemctl, the second succeeds
  // without it.
  ASSERT_TRUE(host_->StopUnit(bg_, "vyr-demo@wg0.service"));
  ASSERT_TRUE(host_->StopUnit(bg_, "vyr-other@wg0.service"));
  EXPECT_EQ(fleet_->Recorded(0, "systemctl"), "stop vyr-demo@wg0.service\n");

  // The missing names come back in the order asked for, with the ones found left out.
  auto commands = host_->RequireCommands(bg_, {"sh", "no-such-tool", "base64", "nor-this"});
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().Message(),
            "no-such-tool nor-this not on PATH: apply the host's Nix configuration from ops/nix");
  ASSERT_TRUE(host_->RequireCommands(bg_, {"sh", "base64", "stat", "mktemp", "install"}));

  // The value with a space has to arrive as one word, or the comparison with '1:x y' fails.
  auto check = host_->RunCheck(
      bg_, Check{"test \"$A:$B\" = '1:x y'", {{"A", "1"}, {"B", "x y"}}, 0ns, false});
  EXPECT_TRUE(check) << check.error().Message();
  // The check's own limit of 200 ms ends the wait, and the error is of the deadline kind, not a
  // remote exit code.
  auto slow = host_->RunCheck(bg_, Check{"sleep 20", {}, 200ms, false});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadline)) << slow.error().Message();
}

TEST_F(NodeHost, ProbeHTTPPausesOnlyBetweenAttempts) {
  // Nothing listens on port 1.
  auto start = std::chrono::steady_clock::now();
  auto once = host_->ProbeHTTP(bg_, HTTPProbe{"http://127.0.0.1:1/", 1, 3, false, true});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().Message().starts_with(
      "nothing answered http://127.0.0.1:1/ after 1 attempts: remote command exit 1: "))
      << once.error().Message();
  // The pause is 3 seconds, so finishing in under 2.5 shows that no pause follows the last
  // attempt.
  EXPECT_LT(took, 2500ms);

  start = std::chrono::steady_clock::now();
  auto twice = host_->ProbeHTTP(bg_, HTTPProbe{"http://127.0.0.1:1/", 2, 1, false, false});
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Message().starts_with(
      "nothing answered http://127.0.0.1:1/ after 2 attempts: "));
  // Two attempts have one pause of 1 second between them, which sets the lower bound.
  EXPECT_GE(took, 1s);
}

TEST_F(NodeHost, TeardownScriptStopsTheRoleUnits) {
  // The script goes straight through the client, without a Host. The expected log fixes the order
  // of the stops as well as their names.
  auto out = client_->Run(bg_, TeardownCommand("all"));
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(fleet_->Recorded(0, "systemctl"),
            "stop vyr-caddy.service\nstop vyr-address-dataset.timer\n"
            "stop vyr-tenant-*.service vyr-service-*.service\nstop vyr-prometheus.service\n"
            "stop vyr-victorialogs.service\nstop vyr-grafana.service\nstop vyr-alloy.service\n"
            "stop vyr-wireguard@*.service\n");

  // A host without systemctl refuses before stopping anything.
  auto bare = client_->Run(bg_, "PATH=/nonexistent; " + TeardownCommand("edge"));
  ASSERT_FALSE(bare.status);
  // The emptied PATH hides systemctl, and the whole message is compared, so the script's own
  // explanation has to be the only error output.
  EXPECT_EQ(bare.status.error().Message(), "remote command exit 1: no systemd on this host");
}

}  // namespace
}  // namespace steerd::fleet
