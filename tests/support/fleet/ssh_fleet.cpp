/*
 * Starts sshd processes on loopback, each in its own mount namespace, and keeps their keys,
 * configuration and logs under one temporary root. Start makes the shared login key, then
 * StartNode writes a node's files, forks its server and waits until it is ready. A node's pid
 * serves both to stop it and to enter its namespace, so Inside works only while that process
 * lives. The destructor stops the servers before it removes the root.
 */
#include "support/fleet/ssh_fleet.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "support/net/free_port.h"

namespace steerd::testing {
namespace fs = std::filesystem;
namespace {

// Stand-ins for commands a test machine lacks or must not use for real.
constexpr const char* kStandIns[] = {"systemctl", "journalctl"};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Status WriteText(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("write " + path);
  fs::permissions(path, mode);
  return {};
}

// Runs argv, waits, and returns standard output; a non-zero exit fails.
Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  // Close-on-exec applies to both pipe ends, but the copy dup2 puts on descriptor 1 does not
  // inherit it. The program thus keeps only its standard output, and the read loop ends once no
  // writer is left.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Output is drained before waitpid: a child blocked on a full pipe would never exit, and waiting
  // first would hang both sides.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An execvp that fails ends the child with 127 and so lands here too. The message carries the
  // raw wait status, not the exit code: exit 2 shows as 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("{} failed with status {}", argv[0], status));
  }
  return text;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The node's private mounts, then the given command.
std::string NamespaceScript(const std::string& then) {
  // Order matters. Propagation is made private before anything is mounted, and /run gets its tmpfs
  // before it can hold the copy of /etc. The credential directory comes after the /var/lib mount,
  // which would otherwise hide it. With set -e a failed mount ends the script before the given
  // command runs.
  return "set -e; mount --make-rprivate /; "
         "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -m 0755 /run/sshd; "
         // A machine without systemd may lack the unit directory: then the
         // node gets a private copy of /etc that has one.
         "if [ -d /etc/systemd/system ]; then "
         "mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system; "
         "else mkdir /run/etc; cp -a /etc/. /run/etc/; mkdir -p /run/etc/systemd/system; "
         "mount --bind /run/etc /etc; fi; "
         "mount -t tmpfs -o mode=0755 tmpfs /srv; "
         "mount -t tmpfs -o mode=0755 tmpfs /var/lib; "
         // The machine's own dot files (a .bashrc, ~/.ssh/rc) stay out of
         // the node user's sessions.
         "mount -t tmpfs -o mode=0700 tmpfs /root; "
         "mkdir -p -m 0700 /var/lib/vyr/private/credentials; " +
         then;
}

}  // namespace

// Call this from a thread that outlives the fleet: the parent-death signal set in StartNode fires
// when the forking thread ends, not just the process.
Result<std::unique_ptr<SshFleet>> SshFleet::Start(int nodes) {
  if (::geteuid() != 0) return Fail("the loopback ssh fleet needs root (mount namespaces, sshd)");
  auto fleet = std::unique_ptr<SshFleet>(new SshFleet());
  char tmpl[] = "/tmp/steerd-sshfleet-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp");
  fleet->root_ = tmpl;
  fleet->key_path_ = fleet->root_ + "/node_key";
  auto made = RunProgram(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "steerd-test", "-f", fleet->key_path_});
  if (!made) return Fail(made.error().Wrap("node key"));
  for (int i = 0; i < nodes; ++i) {
    Node node;
    node.dir = fmt::format("{}/node{}", fleet->root_, i);
    fs::create_directories(node.dir + "/bin");
    // Returning here destroys the fleet, which stops the nodes already in the list and deletes the
    // root. The failed node is not in the list; StartNode has reaped its process.
    if (auto st = fleet->StartNode(node); !st) return Fail(st.error());
    fleet->nodes_.push_back(std::move(node));
  }
  return fleet;
}

Status SshFleet::StartNode(Node& node) {
  const std::string key = node.dir + "/host_key";
  auto made = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
  if (!made) return Fail(made.error().Wrap("host key"));
  std::string pub(TrimSpace(ReadText(key + ".pub")));
  // The public key line reads type, key, comment. Cutting at the last space drops the comment:
  // "ssh-ed25519 AAAA root@box" becomes "ssh-ed25519 AAAA".
  node.host_key = pub.substr(0, pub.rfind(' '));
  if (auto st =
          WriteText(node.dir + "/authorized_keys", ReadText(key_path_ + ".pub"), fs::perms(0600));
      !st) {
    return st;
  }
  for (const char* name : kStandIns) {
    if (auto st = WriteText(fmt::format("{}/bin/{}", node.dir, name),
                            fmt::format("#!/bin/sh\necho \"$*\" >> {}/{}.log\n", node.dir, name),
                            fs::perms(0755));
        !st) {
      return st;
    }
  }

  // A port found free can be taken before sshd binds it, so each attempt picks a new one and
  // rewrites the configuration to match.
  for (int attempt = 0; attempt < 5; ++attempt) {
    node.port = FreeLoopbackPort();
    const std::string config = fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}\n"
        "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
        "PermitTTY no\nMaxSessions 64\nMaxStartups 64\nLogLevel INFO\n"
        "SetEnv PATH={}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n",
        node.port, key, node.dir + "/authorized_keys", node.dir);
    if (auto st = WriteText(node.dir + "/sshd_config", config, fs::perms(0600)); !st) return st;
    const std::string script =
        NamespaceScript(fmt::format("exec /usr/sbin/sshd -D -e -f {}/sshd_config", node.dir));
    const std::string log = node.dir + "/sshd.log";
    pid_t pid = ::fork();
    if (pid == 0) {
      // A test process that is killed takes its nodes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
               script.c_str(), nullptr);
      ::_exit(127);
    }
    // unshare, sh and sshd replace one another by exec without forking, so this pid ends up being
    // sshd itself. Signals and nsenter rely on that.
    node.pid = pid;
    // Its own announcement, not merely an answer on the port: another test
    // process may have taken the port in between.
    const std::string listening = fmt::format("Server listening on 127.0.0.1 port {}.", node.port);
    // Up to 100 polls 50 ms apart give an attempt about five seconds. The log is appended to
    // across attempts, but the awaited line names the port, so output for another port does not
    // match.
    for (int i = 0; i < 100; ++i) {
      if (ReadText(log).find(listening) != std::string::npos && Accepts(node.port)) return {};
      int status = 0;
      // WNOHANG returns the pid only if the process has already exited; otherwise the wait goes
      // on.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // port taken: retry
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    node.pid = -1;
  }
  return Fail("sshd did not start: " + ReadText(node.dir + "/sshd.log"));
}

// Each server is reaped before the root goes, so none is still using its files there.
SshFleet::~SshFleet() {
  for (auto& node : nodes_) {
    if (node.pid > 0) {
      ::kill(node.pid, SIGTERM);
      ::waitpid(node.pid, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

ssh::Target SshFleet::Target(size_t i) const {
  ssh::Target t;
  t.Address = "127.0.0.1";
  t.Port = nodes_.at(i).port;
  t.User = "root";
  t.HostKey = nodes_.at(i).host_key;
  return t;
}

std::string SshFleet::Recorded(size_t i, const std::string& command) const {
  return ReadText(fmt::format("{}/{}.log", nodes_.at(i).dir, command));
}

Result<std::string> SshFleet::Inside(size_t i, const std::string& script) const {
  return RunProgram({"nsenter", "-t", std::to_string(nodes_.at(i).pid), "-m", "sh", "-c", script});
}

}  // namespace steerd::testing
