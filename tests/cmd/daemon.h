#pragma once

// The built daemon as a child process: started with an environment of our
// choosing, its standard error read line by line while it runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace steerd::testing {

inline const char kSteerdBinary[] = STEERD_BINARY_DIR "/src/cmd/steerd/steerd";

class Daemon {
 public:
  // The program is the built daemon unless another is named.
  Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         std::string program = kSteerdBinary);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Reads standard error until a line holds the text; the line, or nothing
  // when the process ended or the time ran out first.
  std::optional<std::string> WaitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::string& Log() const { return log_; }
  // Reads what the daemon has written meanwhile, without waiting: a test
  // busy elsewhere calls it so the daemon never blocks on a full pipe.
  const std::string& Drain();
  pid_t Pid() const { return pid_; }

  // Sends the signal and waits for the exit, at most the timeout; the exit
  // status, or nothing when the process did not end in time (it is killed).
  std::optional<int> Signal(int sig, std::chrono::milliseconds timeout);
  // Waits for an exit that needs no signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  bool ReadSome(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string log_;
  size_t scanned_ = 0;
  std::optional<int> status_;
};

// The configuration file of the daemon tests: a user-scope deployment on
// base host "vyr.test" with tenant image "registry.vyr.test/vyr:1", releases
// under the directory, listening where given; the tail (sections of its own)
// is appended.
std::string DaemonIni(const std::string& dir, const std::string& listen,
                      const std::string& metrics_listen, const std::string& tail);

// The URL of the database `name` on the server of the URL server_dsn, as
// operators write a control connection string; empty when server_dsn is no
// URL.
std::string DatabaseURL(const std::string& server_dsn, const std::string& name);
// Drops the database, closing its connections.
void DropDatabase(const std::string& server_dsn, const std::string& name);

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// A connection to "ip:port" that has sent the given bytes and stays open
// until the object ends; -1 when the connection failed.
class OpenConnection {
 public:
  OpenConnection(const std::string& address, const std::string& bytes);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One HTTP/1.0 request to "ip:port"; a body goes as JSON. Status 0 when no
// answer came.
HttpAnswer HttpRequest(const std::string& address, const std::string& method,
                       const std::string& path, const std::string& body = "");
inline HttpAnswer HttpGet(const std::string& address, const std::string& path) {
  return HttpRequest(address, "GET", path);
}

}  // namespace steerd::testing
