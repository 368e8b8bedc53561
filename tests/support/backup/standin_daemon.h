/*
 * Starts a child process and learns its address from what it prints on standard error, which Start
 * reads through a pipe. Start returns only after the address line has arrived complete, so
 * endpoint() is usable at once. The object owns both the process and the pipe's read end, and its
 * destructor ends them. The fixture writers lay out the directory whose path is passed to Start.
 */
#pragma once

// Runs the stand-in tenant daemon on a loopback port of its own choosing,
// serving the read API from a fixture directory, for as long as the object
// lives.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

extern char** environ;

namespace steerd::testing {

inline const std::string kStandinBinary =
    std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";

// Writes one fixture answer: path "/v1/x" and suffix ".json" give
// dir/v1/x.json.
inline void WriteFixture(const std::string& dir, std::string_view path, std::string_view body,
                         std::string_view suffix = ".json") {
  // Joined as strings because path begins with a slash: the filesystem / operator would treat it
  // as absolute and drop dir.
  const std::filesystem::path file = dir + std::string(path) + std::string(suffix);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << body;
}

// A small tenant: two contacts with details and one photo, a lookup list and
// the caller's identity.
inline void WriteSmallTenant(const std::string& dir) {
  WriteFixture(dir, "/v1/contacts",
               R"({"items":[{"id":"c1","name":"Ann"},{"id":"c2","name":"Bo"}],"total":2})");
  WriteFixture(dir, "/v1/contacts/c1", R"({"id":"c1","name":"Ann","email":"ann@example.org"})");
  WriteFixture(dir, "/v1/contacts/c2", R"({"id":"c2","name":"Bo"})");
  // The explicit length of 7 keeps the bytes from the embedded NUL onward, where a plain literal
  // would be cut short.
  WriteFixture(dir, "/v1/contacts/c1/photo", std::string("\x89PNG\0\1\2", 7), "");
  WriteFixture(dir, "/v1/lookups/trades", R"([{"id":"t1","label":"Masonry"}])");
  WriteFixture(dir, "/v1/auth/me", R"({"id":"e1","claims":["admin"]})");
}

class StandinDaemon {
 public:
  static Result<std::unique_ptr<StandinDaemon>> Start(const std::string& fixtures,
                                                      std::vector<std::string> flags = {},
                                                      std::vector<std::string> env = {}) {
    std::vector<std::string> args = {kStandinBinary, "-listen", "127.0.0.1:0", "-fixtures",
                                     fixtures};
    args.insert(args.end(), flags.begin(), flags.end());
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    // These point into the strings of args and env, so neither vector may change until the spawn
    // is done. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of spawned programs; the copy made on
    // descriptor 2 stays open in the child. A stray write end elsewhere would keep read from
    // reporting the child's exit.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Created before the spawn so that each later failure return destroys it, which stops the
    // child and closes the pipe.
    auto d = std::unique_ptr<StandinDaemon>(new StandinDaemon());
    const int rc = ::posix_spawn(&d->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    d->err_fd_ = fds[0];
    if (rc != 0) {
      // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
      // other process.
      d->pid_ = -1;
      return Fail("spawn " + args[0] + " failed");
    }
    // The daemon names the address it bound on its first line.
    std::string seen;
    const std::string marker = "serving on ";
    // A read can end in the middle of the line, so the loop goes on until a newline follows the
    // marker; stopping at the marker alone could cut the port short.
    while (seen.find('\n', seen.find(marker)) == std::string::npos ||
           seen.find(marker) == std::string::npos) {
      pollfd p{d->err_fd_, POLLIN, 0};
      // The 10 seconds apply to each wait for output, not to the whole start.
      if (::poll(&p, 1, 10'000) <= 0) return Fail("stand-in did not start: " + seen);
      char buf[512];
      const ssize_t n = ::read(d->err_fd_, buf, sizeof buf);
      if (n <= 0) return Fail("stand-in exited: " + seen);
      seen.append(buf, n);
    }
    const size_t at = seen.find(marker) + marker.size();
    d->endpoint_ = seen.substr(at, seen.find('\n', at) - at);
    return d;
  }

  ~StandinDaemon() {
    // The guard matters: kill with -1 would signal every process the test may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Closed after the child is reaped, since a daemon writing to a pipe with no reader would get
    // SIGPIPE.
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // "127.0.0.1:port"
  const std::string& endpoint() const { return endpoint_; }

 private:
  StandinDaemon() = default;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string endpoint_;
};

}  // namespace steerd::testing
