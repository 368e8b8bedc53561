#pragma once

// Processes of known fate, for the tests that judge whether a job's owner
// still lives.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace steerd::testing {

// A child that lives until the object ends (or until Exit leaves it a
// zombie, unreaped).
class LiveChild {
 public:
  LiveChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  pid_t pid() const { return pid_; }
  // Ends the child without reaping it.
  void Exit() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
};

// The pid of a process that has ended and been reaped.
inline pid_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace steerd::testing
