#pragma once

// A restic of its own that holds a local repository's lock, shared or
// exclusive, for as long as the test wants: it waits on its standard input
// with the lock taken. Killed, it leaves the lock behind as a restic that
// died with the daemon does; released, it removes the lock as restic does on
// any orderly exit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/restic.h"
#include "core/error.h"
#include "runtime/systemd/command.h"

extern char** environ;

namespace steerd::backuptest {

// The names of the lock files of a local repository; a lock restic is still
// writing (under a temporary name) does not count yet.
inline std::vector<std::string> LockNames(const std::string& repository) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(repository + "/locks", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find("-tmp-") == std::string::npos) names.push_back(std::move(name));
  }
  return names;
}

inline int LockCount(const std::string& repository) {
  return static_cast<int>(LockNames(repository).size());
}

class ResticLockHolder {
 public:
  static Result<std::unique_ptr<ResticLockHolder>> Start(const backup::ResticSettings& repo,
                                                         bool exclusive) {
    // "key passwd" waits for the new password with the repository locked
    // exclusively; a backup of standard input waits for its data.
    std::vector<std::string> args =
        exclusive
            ? std::vector<std::string>{"restic", "key", "passwd"}
            : std::vector<std::string>{"restic", "backup", "--stdin", "--stdin-filename", "held"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    env.insert(env.end(), repo.env.begin(), repo.env.end());
    env.push_back("RESTIC_REPOSITORY=" + repo.repository);
    env.push_back("RESTIC_PASSWORD=" + repo.password);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int before = LockCount(repo.repository);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto h = std::unique_ptr<ResticLockHolder>(new ResticLockHolder());
    const int rc = ::posix_spawnp(&h->pid_, "restic", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    h->input_ = in[1];
    if (rc != 0) {
      h->pid_ = -1;
      return Fail("spawn restic failed");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LockCount(repo.repository) <= before) {
      if (std::chrono::steady_clock::now() > until) return Fail("restic never took its lock");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // restic counts the lock as its own only a moment after writing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return h;
  }

  ~ResticLockHolder() { Kill(); }

  // Ends it at once; its lock stays.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }
  // Lets it end on its own; it removes its lock.
  void Release() {
    if (pid_ <= 0) return;
    Reap();
  }
  pid_t pid() const { return pid_; }

 private:
  ResticLockHolder() = default;
  void Reap() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int input_ = -1;
};

// The host's commander, telling when a restic run has come back refused by
// a lock. Run again until the lock goes (as restic before 0.16 is), a
// command has waited once one run found the lock.
class LockSeeingCommander : public runtime::systemd::Commander {
 public:
  Result<std::string> Run(const Context& ctx, const runtime::systemd::Command& cmd) override {
    auto out = exec_.Run(ctx, cmd);
    if (!out && backup::IsRepositoryLocked(out.error())) {
      std::lock_guard lock(mu_);
      found_ = true;
      cv_.notify_all();
    }
    return out;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    found_ = false;
  }
  bool AwaitLockFound(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return found_; });
  }

 private:
  runtime::systemd::ExecCommander exec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool found_ = false;
};

}  // namespace steerd::backuptest
