/*
 * Drives Service and the clients it dials against three SSH nodes that SshFleet starts on
 * loopback. The fixture starts the fleet and one shared Service per suite; a test shapes a Target,
 * optionally routed through node 2, then dials it and runs commands, uploads a tree or probes.
 * Failures are mostly compared by message text, so rewording an error in the service shows up
 * here. Nodes keep their files between the tests of a suite, so a test that inspects /srv depends
 * on what earlier tests wrote on the same node.
 */
#include "ssh/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ssh/file_tree.h"
#include "support/fleet/ssh_fleet.h"

namespace steerd::ssh {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SshFleet;

// Counts the entries of /proc/self/fd. The descriptor that the iterator itself holds open is
// counted too, but equally in each call, so only the difference between two calls means anything.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The fleet lives as long as the suite, not the single test. UploadTree inherits the static
// set-up, so its suite starts a fleet of its own; GoogleTest finishes one suite before it begins
// the next, so the two take turns with the static pointers.
class LoopbackFleet : public ::testing::Test {
 protected:
  // Nodes 0 and 1 are plain nodes, node 2 serves as jump host.
  static void SetUpTestSuite() {
    auto started = SshFleet::Start(3);
    ASSERT_TRUE(started) << started.error().Message();
    // release() gives up the smart pointer's ownership, so from here on TearDownTestSuite has to
    // delete the fleet.
    fleet_ = started->release();
    auto signer = LoadSigner(fleet_->KeyPath());
    ASSERT_TRUE(signer) << signer.error().Message();
    service_ = new Service(*signer, 5s);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete fleet_;
  }

  // Yields null after recording a failure, since the ASSERT macros work only in functions
  // returning void. Callers must check the pointer before they use the client.
  std::unique_ptr<Client> MustDial(const Target& target) {
    auto client = service_->DialClient(Context::Background(), target);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }
  // Routes a node through node 2, with jump_pin as the pinned key of the jump host; the target's
  // own pin stays as the fleet gave it. Each call makes a new jump Target, so altering it does not
  // reach targets from other calls.
  Target Jumped(size_t node, std::string jump_pin) {
    Target t = fleet_->Target(node);
    auto jump = std::make_shared<Target>(fleet_->Target(2));
    jump->HostKey = std::move(jump_pin);
    t.Jump = jump;
    return t;
  }

  static SshFleet* fleet_;
  static Service* service_;
};
SshFleet* LoopbackFleet::fleet_ = nullptr;
Service* LoopbackFleet::service_ = nullptr;

TEST_F(LoopbackFleet, DialsDirectlyAndThroughAJumpHostReportingTheTargetsKey) {
  Target unpinned = fleet_->Target(0);
  unpinned.HostKey = "";
  // The blanks around the address must be trimmed before dialling.
  unpinned.Address = " 127.0.0.1 ";
  // The jump host's own jump host is never followed.
  Target jumped = Jumped(0, fleet_->node(2).host_key);
  // Nothing is expected to listen on port 1, so if this second jump were followed the dial would
  // fail instead of passing unnoticed.
  auto nowhere = std::make_shared<Target>(fleet_->Target(1));
  nowhere->Port = 1;
  // Target holds its jump host as pointer to const. The cast is sound because Jumped created the
  // object as a non-const Target.
  std::const_pointer_cast<Target>(jumped.Jump)->Jump = nowhere;
  // The copy shares the jump host with the original, pin included; only the target's own pin is
  // cleared.
  Target jumped_unpinned = jumped;
  jumped_unpinned.HostKey = "";

  struct Case {
    const char* name;
    Target target;
  };
  // Warm up whatever the SSH library opens once per process.
  ASSERT_NE(MustDial(fleet_->Target(0)), nullptr);
  const size_t open_before = OpenDescriptors();
  for (const Case& c :
       {Case{"direct, first contact", unpinned}, Case{"direct, pinned", fleet_->Target(0)},
        Case{"jumped, pinned", jumped}, Case{"jumped, first contact", jumped_unpinned}}) {
    auto client = MustDial(c.target);
    ASSERT_NE(client, nullptr) << c.name;
    // Through a jump host two keys are presented, one per handshake. The client has to report the
    // target's, node 0, and not that of node 2.
    EXPECT_EQ(client->PresentedHostKey(), fleet_->node(0).host_key) << c.name;
    // SSH_CONNECTION ends with the server's address and port, so finding node 0's port in the
    // output shows that the command ran there and not on the jump host.
    auto out = client->Run(Context::Background(), "echo $SSH_CONNECTION");
    ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().Message();
    EXPECT_TRUE(Contains(out.result.Stdout, std::to_string(fleet_->node(0).port))) << c.name;
    EXPECT_TRUE(client->Close()) << c.name;
  }
  // Every connection, jump host and relay included, is gone after Close.
  EXPECT_EQ(OpenDescriptors(), open_before);
}

TEST_F(LoopbackFleet, DialsFromManyThreadsAtOnce) {
  // As a fleet status request reaches every node at the same time.
  constexpr int kThreads = 12;
  // Sized before the threads start and never resized, so each thread writes its own slot without a
  // lock. A failure is stored as text in the same slot and shows up in the comparison after the
  // joins.
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Threads 0, 3, 6 and 9 go through the jump host and the rest dial directly, while the
      // targets alternate between nodes 0 and 1. Thread 3, for example, reaches node 1 through
      // node 2.
      Target target = i % 3 == 0 ? Jumped(i % 2, fleet_->node(2).host_key) : fleet_->Target(i % 2);
      auto client = service_->DialClient(Context::Background(), target);
      if (!client) {
        outputs[i] = client.error().Message();
        return;
      }
      auto out = (*client)->Run(Context::Background(), "echo " + std::to_string(i));
      outputs[i] = out.status ? out.result.Stdout : out.status.error().Message();
      (void)(*client)->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST_F(LoopbackFleet, RefusesAChangedHostKeyAndAnUnpinnedJumpHost) {
  // Node 0 pinned to node 1's key: what a rebuilt host looks like.
  Target swapped = fleet_->Target(0);
  swapped.HostKey = fleet_->node(1).host_key;
  const std::string addr = "127.0.0.1:" + std::to_string(fleet_->node(0).port);
  const std::string jump_addr = "127.0.0.1:" + std::to_string(fleet_->node(2).port);
  // The target's pin is right here and the jump host's is wrong, so the refusal must come from the
  // first handshake and name the jump host's address.
  Target swapped_jump = Jumped(0, fleet_->node(1).host_key);

  struct Case {
    const char* name;
    Target target;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"direct", swapped, "ssh handshake with " + addr + ": host key mismatch for " + addr},
      {"target behind jump",
       [&] {
         // The reverse of swapped_jump: the jump host passes its check, and the mismatch is found
         // only in the handshake carried through it.
         Target t = Jumped(0, fleet_->node(2).host_key);
         t.HostKey = fleet_->node(1).host_key;
         return t;
       }(),
       "ssh handshake with " + addr + " via jump host " + jump_addr + ": host key mismatch for " +
           addr},
      {"jump host", swapped_jump,
       "ssh handshake with jump host " + jump_addr + ": host key mismatch for " + jump_addr},
      {"unpinned jump host", Jumped(0, ""), "jump host " + jump_addr + " has no pinned host key"},
  };
  const size_t open_before = OpenDescriptors();
  for (const auto& c : cases) {
    auto client = service_->DialClient(Context::Background(), c.target);
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(client.error().Message().starts_with(c.want_prefix))
        << c.name << ": " << client.error().Message();
    // name is a plain char pointer, so one side is made a std::string to compare text and not
    // addresses. The unpinned jump host is left out because its error has no fingerprints: a
    // direct target may be dialled without a pin, a jump host may not.
    if (c.name != std::string("unpinned jump host")) {
      EXPECT_TRUE(Contains(client.error().Message(), "pinned SHA256:")) << c.name;
      EXPECT_TRUE(Contains(client.error().Message(), "host presented SHA256:")) << c.name;
    }
  }
  // A failed dial leaves nothing open.
  EXPECT_EQ(OpenDescriptors(), open_before);
}

TEST_F(LoopbackFleet, DialFailuresNameWhatFailed) {
  Target no_address = fleet_->Target(0);
  no_address.Address = "  ";
  Target no_user = fleet_->Target(0);
  no_user.User = " ";
  Target closed = fleet_->Target(0);
  closed.Port = 1;
  // The pin "x" is not a usable key. The expected messages show that an empty jump address or user
  // is reported before that pin matters.
  Target jump_without_address = Jumped(0, "x");
  std::const_pointer_cast<Target>(jump_without_address.Jump)->Address = "";
  Target jump_without_user = Jumped(0, "x");
  std::const_pointer_cast<Target>(jump_without_user.Jump)->User = "";
  // The address and host key are right, so the handshake gets as far as authentication and fails
  // on the user alone.
  Target stranger = fleet_->Target(0);
  stranger.User = "nobody";

  struct Case {
    Target target;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {no_address, "node address is empty"},
      {no_user, "node ssh user is empty"},
      {closed, "dial 127.0.0.1:1: Connection refused"},
      {jump_without_address, "jump host address is empty"},
      {jump_without_user, "jump host ssh user is empty"},
      {stranger, "ssh handshake with 127.0.0.1:" + std::to_string(fleet_->node(0).port) +
                     ": unable to authenticate as nobody"},
  };
  for (const auto& c : cases) {
    auto client = service_->DialClient(Context::Background(), c.target);
    ASSERT_FALSE(client) << c.want_prefix;
    EXPECT_TRUE(client.error().Message().starts_with(c.want_prefix)) << client.error().Message();
  }
}

TEST_F(LoopbackFleet, HandshakeIsBoundedByTheDialTimeout) {
  // A listener that accepts and never speaks SSH.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation, so the kernel picks a free one and getsockname
  // reads it back. accept() is never called: the kernel completes TCP connections from the listen
  // backlog, which leaves the client waiting for an SSH greeting.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Target silent = fleet_->Target(0);
  silent.Port = ntohs(addr.sin_port);

  // A separate Service with a short limit keeps the wait at about 300 ms; the shared one would
  // take its full 5 s.
  Service quick(*LoadSigner(fleet_->KeyPath()), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto client = quick.DialClient(Context::Background(), silent);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(client);
  // The text names the handshake, not the dial, which shows that the TCP connection was made and
  // the limit still applied afterwards.
  EXPECT_EQ(client.error().Message(),
            "ssh handshake with 127.0.0.1:" + std::to_string(silent.Port) +
                ": context deadline exceeded");
  EXPECT_LT(took, 3s);

  // The caller's own cancellation ends the dial just as well.
  Context ctx = Context::WithCancel(Context::Background());
  // Cancels after 200 ms, well before the shared service's own 5 s limit, so the error kind tells
  // which of the two ended the dial.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  int fd2 = ::socket(AF_INET, SOCK_STREAM, 0);
  // getsockname left the first listener's port in addr. Zero asks for a new free port.
  addr.sin_port = 0;
  ::bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd2, 4);
  ::getsockname(fd2, reinterpret_cast<sockaddr*>(&addr), &len);
  silent.Port = ntohs(addr.sin_port);
  auto cancelled = service_->DialClient(ctx, silent);
  // The join comes before the assertions, because an ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ::close(fd2);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCanceled)) << cancelled.error().Message();
}

TEST_F(LoopbackFleet, RunReportsExitCodesAndWholeOutput) {
  auto client = MustDial(fleet_->Target(0));
  ASSERT_NE(client, nullptr);
  const Context bg = Context::Background();

  // A non-zero exit sets an error status but still fills in the result. The message quotes stderr
  // without its line end, while the result keeps both streams unchanged.
  auto failed = client->Run(bg, "echo partial; echo word >&2; exit 3");
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Message(), "remote command exit 3: word");
  EXPECT_EQ(failed.result.ExitCode, 3);
  EXPECT_EQ(failed.result.Stderr, "word\n");
  EXPECT_EQ(failed.result.Stdout, "partial\n");

  // With nothing on stderr the message falls back to stdout. Of the 2000 letters it keeps 800
  // behind "...", and the trailing newline is gone.
  auto quiet = client->Run(bg, "head -c 2000 /dev/zero | tr '\\0' a; echo; exit 1");
  ASSERT_FALSE(quiet.status);
  EXPECT_EQ(quiet.status.error().Message(), "remote command exit 1: ..." + std::string(800, 'a'));

  // The shell kills itself with SIGTERM, which is signal 15, so the exit code follows the shell
  // convention: 128 + 15 = 143.
  auto killed = client->Run(bg, "kill -TERM $$");
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.result.ExitCode, 128 + 15);

  // Far more than any window or buffer, on both streams at once.
  auto large = client->Run(bg,
                           "head -c 8000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero "
                           "| tr '\\0' y >&2");
  ASSERT_TRUE(large.status) << large.status.error().Message();
  EXPECT_EQ(large.result.Stdout, std::string(8000000, 'x'));
  EXPECT_EQ(large.result.Stderr, std::string(3000000, 'y'));
  EXPECT_EQ(large.result.ExitCode, 0);
}

TEST_F(LoopbackFleet, CancelledCommandReturnsPromptlyAndTheConnectionStaysUsable) {
  for (bool jumped : {false, true}) {
    auto client = MustDial(jumped ? Jumped(0, fleet_->node(2).host_key) : fleet_->Target(0));
    ASSERT_NE(client, nullptr);
    Context ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // The command would sleep for 30 s, so returning in under 3 s can only be the work of the
    // cancellation at 200 ms.
    auto out = client->Run(ctx, "echo started; sleep 30");
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), "run remote command: context canceled");
    EXPECT_LT(took, 3s);

    // The same client is used again: cancelling a command must close no more than that command's
    // channel.
    auto next = client->Run(Context::Background(), "echo again");
    ASSERT_TRUE(next.status) << next.status.error().Message();
    EXPECT_EQ(next.result.Stdout, "again\n");

    // A context cancelled beforehand must keep the command from starting at all. The listing of
    // /srv proves it, and that works because no test in this suite puts files there on node 0.
    Context gone = Context::WithCancel(Context::Background());
    gone.Cancel();
    auto never = client->Run(gone, "touch /srv/ran");
    EXPECT_EQ(never.status.error().Message(), "run remote command: context canceled");
    EXPECT_EQ(client->Run(Context::Background(), "ls /srv").result.Stdout, "");

    // An expired timeout has its own error kind, distinct from the caller's cancellation above.
    auto timed = client->Run(Context::WithTimeout(Context::Background(), 100ms), "sleep 30");
    ASSERT_FALSE(timed.status);
    EXPECT_TRUE(timed.status.error().Is(ErrorKind::kDeadline));
  }
}

class UploadTree : public LoopbackFleet {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/steerd-uploadtree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    local_ = tmpl;
  }
  void TearDown() override { fs::remove_all(local_); }
  // Creates missing parent directories first, as ofstream does not. The temporary stream is closed
  // at the end of the statement, so the file is complete when Put returns.
  void Put(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(local_ + "/" + rel).parent_path());
    std::ofstream(local_ + "/" + rel) << body;
  }
  std::string local_;
};

TEST_F(UploadTree, InstallsDirectoriesAndFilesButNoLinks) {
  Put("units/a.service", "[Unit]\n");
  Put("units/deep/b.conf", std::string(100000, 'b'));
  Put("secret.txt", "outside");
  fs::create_directories(local_ + "/empty");
  // One link points to a file inside the tree and the other to a directory outside it. Neither may
  // appear in the listing, be it as a link or as copied content.
  fs::create_symlink(local_ + "/secret.txt", local_ + "/units/link.txt");
  fs::create_symlink("/etc", local_ + "/etc-link");
  // Longer than a tar header's name field holds.
  const std::string deep = "long/" + std::string(120, 'd') + "/" + std::string(90, 'f') + ".txt";
  Put(deep, "deep");

  for (bool jumped : {false, true}) {
    auto client = MustDial(jumped ? Jumped(1, fleet_->node(2).host_key) : fleet_->Target(1));
    ASSERT_NE(client, nullptr);
    // The blank in the second name checks that the destination is quoted on the remote command
    // line. Separate names also keep the second pass from finding files of the first.
    const std::string dest = jumped ? "/srv/bundle jumped" : "/srv/bundle";
    auto st = client->UploadFS(Context::Background(), DirTree(local_), dest);
    ASSERT_TRUE(st) << st.error().Message();
    auto listing =
        fleet_->Inside(1, "cd '" + dest +
                              "' && find . | sort && stat -c '%a %s %n' "
                              "units/a.service units/deep/b.conf && cat units/a.service");
    ASSERT_TRUE(listing) << listing.error().Message();
    // find lists each path, so an extra entry fails the test as much as a missing one. "[Unit]"
    // and its newline make the 7 bytes shown, and files arrive with mode 755 whatever they had
    // locally.
    EXPECT_EQ(*listing,
              ".\n./empty\n./long\n./long/" + std::string(120, 'd') + "\n./" + deep +
                  "\n./secret.txt\n./units\n./units/a.service\n./units/deep\n"
                  "./units/deep/b.conf\n755 7 units/a.service\n755 100000 units/deep/b.conf\n"
                  "[Unit]\n");
  }
}

TEST_F(UploadTree, FailureNamesTheDirectory) {
  // Far more than the channel's window: the command fails before reading it.
  Put("f", std::string(20 << 20, 'x'));
  auto client = MustDial(fleet_->Target(1));
  ASSERT_NE(client, nullptr);
  // A regular file stands where a parent directory is needed, so the remote mkdir fails. Its
  // message must reach the caller, not an error from writing the unread archive.
  ASSERT_TRUE(fleet_->Inside(1, "touch /srv/plainfile"));
  auto st = client->UploadFS(Context::Background(), DirTree(local_), "/srv/plainfile/sub");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "upload embedded bundle to /srv/plainfile/sub: remote command exit 1: mkdir:"))
      << st.error().Message();
}

TEST_F(LoopbackFleet, ProbeIdentifiesTheHost) {
  Target first = fleet_->Target(0);
  first.HostKey = "";
  auto probe = service_->Probe(Context::Background(), first);
  ASSERT_TRUE(probe.status) << probe.status.error().Message();
  EXPECT_EQ(probe.info.HostKey, fleet_->node(0).host_key);
  EXPECT_TRUE(Contains(probe.info.Version, "(Linux ")) << probe.info.Version;
  EXPECT_FALSE(probe.info.Version.starts_with("unknown")) << probe.info.Version;

  // With a wrong pin the probe fails and leaves HostKey empty, so the key that was presented is
  // not passed on as the host's.
  Target swapped = fleet_->Target(0);
  swapped.HostKey = fleet_->node(1).host_key;
  auto refused = service_->Probe(Context::Background(), swapped);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.info.HostKey, "");
}

TEST_F(LoopbackFleet, ANodeKeyOnlyItsOwnerCanReachSignsInWhateverItsOwnerBits) {
  char tmpl[] = "/tmp/steerd-nodekey-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string key = std::string(tmpl) + "/node_key";
  // The modes are changed on a copy, since the other tests in the suite share the fleet's key
  // file.
  fs::copy_file(fleet_->KeyPath(), key);
  struct Case {
    unsigned mode;
    bool usable;
  };
  // Owner bits are free, down to the read-only 0400. One bit for group or others is enough to
  // refuse: group read in 0440, others' read in 0604, group write in 0620.
  for (const Case c : {Case{0400, true}, Case{0600, true}, Case{0700, true}, Case{0440, false},
                       Case{0604, false}, Case{0620, false}}) {
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    auto signer = LoadSigner(key);
    ASSERT_EQ(signer.has_value(), c.usable)
        << std::oct << c.mode << ": " << (signer ? "" : signer.error().Message());
    // The refused modes end here, as there is no signer to dereference. The accepted ones go on to
    // sign in for real.
    if (!signer) continue;
    Service service(*signer, 5s);
    auto probe = service.Probe(Context::Background(), fleet_->Target(0));
    EXPECT_TRUE(probe.status) << std::oct << c.mode << ": " << probe.status.error().Message();
  }
  fs::remove_all(tmpl);
}

TEST_F(LoopbackFleet, PublicKeyIsTheNodeKeysPublicHalf) {
  // Reads the first two words of the .pub file and leaves its comment out, which is the form
  // PublicKey() returns.
  std::ifstream in(fleet_->KeyPath() + ".pub");
  std::string type, b64;
  in >> type >> b64;
  EXPECT_EQ(service_->PublicKey(), type + " " + b64);
}

}  // namespace
}  // namespace steerd::ssh
