/*
 * Starts a program with posix_spawnp, gathers its output and turns its end into a result or one
 * error text. Run connects the child's two output streams to pipes and polls both in a single
 * loop, so neither can fill up and stall the child while the other is read. An ended context, a
 * refusing sink and a failing poll are all recorded in one variable, which leads to a kill; the
 * child is reaped afterwards in either case. ProcessEnv and MergeEnv build the environment list a
 * Command may carry.
 */
#include "backup/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

extern char** environ;

namespace steerd::backup {
namespace {

// Standard error is kept for the failure message only; a runaway program
// must not grow it without bound.
constexpr size_t kStderrCap = 64 * 1024;

// Trims both ends and turns each inner run of white space into one blank. The blank is owed until
// the next visible character, so " a \n b " becomes "a b".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// -1 marks an end that is not open. Run sets w back to -1 after closing it early, or the
// destructor would close a number that may by then belong to another file.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "abnormal exit";
}

}  // namespace

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The map holds each name's position in out, so {A=1, B=2} with {A=3} gives {A=3, B=2}. An entry
// without '=' is a name in full.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto* list : {&base, &extra}) {
    for (const auto& entry : *list) {
      auto name = entry.substr(0, entry.find('='));
      if (auto it = at.find(name); it != at.end()) {
        out[it->second] = entry;
      } else {
        at.emplace(name, out.size());
        out.push_back(entry);
      }
    }
  }
  return out;
}

Result<std::string> ExecCommander::Run(const Context& ctx, const Command& cmd) {
  const std::string what =
      cmd.args.empty() ? cmd.path : fmt::format("{} {}", cmd.path, fmt::join(cmd.args, " "));
  auto failed_start = [&](std::string_view cause) {
    return Fail(fmt::format("{}: {}", what, cause));
  };
  if (auto s = ctx.Check(); !s) return Wrap(s.error(), what);

  Pipe out, err;
  int fds[2];
  // O_CLOEXEC keeps these ends out of other children started meanwhile; a stray copy of a write
  // end would hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed_start(std::strerror(errno));
  out.r = fds[0], out.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed_start(std::strerror(errno));
  err.r = fds[0], err.w = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the calling thread's signal mask; the empty one keeps signals blocked here
  // from staying blocked there.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A set but empty list yields just the null pointer, and so an empty environment.
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cmd.path.c_str(), &fa, &attr, argv.data(),
                          cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno. Past this check the parent
  // drops its write ends, since the reads would never reach end of file while it held them.
  if (rc != 0) return failed_start(std::strerror(rc));
  ::close(out.w), out.w = -1;
  ::close(err.w), err.w = -1;

  std::string stdout_text, stderr_text;
  std::optional<Error> stopped;  // why the program was killed
  char buf[64 * 1024];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    if (!stopped) {
      if (auto e = ctx.Err()) stopped = *e;
    }
    if (stopped) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{out_open ? out.r : -1, POLLIN, 0}, {err_open ? err.r : -1, POLLIN, 0}};
    // The 100 ms limit brings the loop back to the context check even while the child is silent.
    int n = ::poll(p, 2, 100);
    if (n < 0 && errno != EINTR) {
      stopped = Error(fmt::format("poll: {}", std::strerror(errno)));
      continue;
    }
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file and a read error both retire the stream; its entry is then passed as -1, which
      // poll ignores.
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(got));
      if (i == 1) {
        // Past the cap, bytes are still read and dropped, so the child does not block on a full
        // pipe.
        if (stderr_text.size() < kStderrCap) stderr_text.append(chunk.substr(0, kStderrCap));
      } else if (cmd.stdout_sink) {
        if (auto s = cmd.stdout_sink(chunk); !s) stopped = s.error();
      } else {
        stdout_text.append(chunk);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string tail = CollapseSpace(stderr_text);
  auto failure = [&](const Error& cause) {
    return Fail(Error(fmt::format("{}: {}: {}", what, cause.Message(), tail)));
  };
  // The cause stays attached so a caller can tell a cancellation apart.
  if (stopped) return Fail(stopped->Wrap(what).Append(tail));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure(Error(Describe(status)));
  return stdout_text;
}

}  // namespace steerd::backup
