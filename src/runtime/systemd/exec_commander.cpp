#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/utf8.h"
#include "runtime/systemd/command.h"

extern char** environ;

namespace steerd::runtime::systemd {
namespace {

// Standard error is kept to its beginning and its end: the beginning names
// the failure, the end is where tools print their last word.
constexpr size_t kStderrHalf = 32 << 10;

class BoundedText {
 public:
  void Append(std::string_view bytes) {
    if (head_.size() < kStderrHalf) {
      const size_t take = std::min(bytes.size(), kStderrHalf - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    cut_ = cut_ || tail_.size() + bytes.size() > kStderrHalf;
    tail_.append(bytes);
    if (tail_.size() > kStderrHalf) tail_.erase(0, tail_.size() - kStderrHalf);
  }
  // As valid UTF-8: the cuts fall between characters, and a program may
  // write any bytes at all.
  std::string Text() const {
    if (!cut_) return ValidUtf8(head_ + tail_);
    return ValidUtf8(head_) + " ... " + ValidUtf8(SkipCutRune(tail_));
  }

 private:
  std::string head_;
  std::string tail_;
  bool cut_ = false;
};

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string Errno(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

std::string ExitText(int wstatus) {
  if (WIFEXITED(wstatus)) return fmt::format("exit status {}", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* name = sigabbrev_np(WTERMSIG(wstatus));
    return fmt::format("signal: {}", name ? name : std::to_string(WTERMSIG(wstatus)));
  }
  return fmt::format("wait status {}", wstatus);
}

}  // namespace

Result<std::string> ExecCommander::Run(const Context& ctx, const Command& cmd) {
  const std::string what =
      cmd.args.empty() ? cmd.path + " " : fmt::format("{} {}", cmd.path, fmt::join(cmd.args, " "));
  auto start_failure = [&](const Error& cause) { return Wrap(cause, what); };
  if (auto err = ctx.Err()) return start_failure(*err);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_failure(Error(Errno("pipe", errno)));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_failure(Error(Errno("pipe", errno)));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // The child gets its three standard streams and nothing else: a descriptor
  // another thread opened without close-on-exec (a library's socket, a
  // listener) would otherwise outlive the daemon in a long-running child and
  // keep its ports bound after a kill.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own lets a cancellation end whatever the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawnp searches the caller's PATH even when the child gets another
  // environment, which is the lookup the runner wants.
  const int rc = ::posix_spawnp(&pid, cmd.path.c_str(), &actions, &attr, argv.data(),
                                cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_failure(Error(Errno("exec", rc)));
  out_w.Close();
  err_w.Close();

  std::string out;
  BoundedText errbuf;
  std::optional<Error> sink_error;
  bool killed_for_context = false;
  bool reaped = false;
  int wstatus = 0;
  char buf[16384];
  // A stop asked with the command's signal becomes a kill once its grace has
  // passed; without a signal it is a kill at once.
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  bool group_killed = false;
  const auto stop = [&] {
    if (kill_at) return;
    if (cmd.stop_signal != 0) {
      ::kill(pid, cmd.stop_signal);
      kill_at = std::chrono::steady_clock::now() + cmd.stop_grace;
    } else {
      kill_at = std::chrono::steady_clock::now();
    }
  };
  const auto kill_when_due = [&] {
    if (kill_at && !group_killed && std::chrono::steady_clock::now() >= *kill_at) {
      ::kill(-pid, SIGKILL);
      group_killed = true;
    }
  };
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    if (!killed_for_context && ctx.Done()) {
      stop();
      killed_for_context = true;
    }
    kill_when_due();
    // A killed process's own children may keep the pipes open; the run ends
    // with the process it started.
    if ((killed_for_context || sink_error) && ::waitpid(pid, &wstatus, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    // Short waits keep cancellation prompt without a wake-up channel.
    const int n = ::poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        (i == 0 ? out_r : err_r).Close();
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(got));
      if (i == 1) {
        errbuf.Append(chunk);
      } else if (!cmd.stdout_sink) {
        out.append(chunk);
      } else if (!sink_error) {
        if (auto s = cmd.stdout_sink(chunk); !s) {
          // The process cannot go on writing into a failed sink.
          sink_error = s.error();
          stop();
          kill_when_due();
        }
      }
    }
  }

  // A process may close its output and go on running; the context still
  // bounds the wait for it.
  std::optional<int> wait_errno;
  while (!reaped) {
    const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      wait_errno = errno;
      break;
    }
    if (!killed_for_context && ctx.Done()) {
      stop();
      killed_for_context = true;
    }
    kill_when_due();
    ::poll(nullptr, 0, 10);
  }

  // A run ended by its context fails with the context's own error, so
  // callers can tell cancellation from a failing tool.
  if (killed_for_context) return Wrap(ctx.Err().value_or(Error::Of(ErrorKind::kCanceled)), what);
  if (sink_error) return Wrap(*sink_error, what);
  // Without the exit status nothing says the program succeeded.
  if (wait_errno) return start_failure(Error(Errno("wait", *wait_errno)));
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return out;
  return Fail(fmt::format("{}: {}: {}", what, ExitText(wstatus), FlattenOutput(errbuf.Text())));
}

}  // namespace steerd::runtime::systemd
