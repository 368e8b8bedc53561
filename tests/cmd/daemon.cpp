/*
 * Runs the daemon as a child process and talks to it from outside, over signals, its stderr and
 * plain TCP. A pipe carries the child's stderr into one growing log, which the waiting calls fill
 * as they poll, so a caller that waits by other means has to drain it. The exit status is recorded
 * once the child is reaped, and later waits and signals answer from that record. The free
 * functions build the daemon's configuration text, point a server URL at another database, drop a
 * database and make one-shot HTTP requests.
 */
#include "cmd/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "dbx/dsn.h"
#include "dbx/open.h"

namespace steerd::testing {

// The child's environment is exactly the given map plus a fixed PATH; nothing of the test's own
// environment reaches it. If the program cannot be executed, the child exits with 98.
Daemon::Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::string program) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) std::abort();
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  env_text.push_back("PATH=/usr/bin:/bin");
  // The pointers refer into env_text, so they are taken only once it is complete: a later
  // push_back could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The daemon starts with the standard streams alone, so what it holds
    // open is its own, not the test's.
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(98);
  }
  ::close(err_pipe[1]);
  // With the parent's write end closed, a read meets end of file once the daemon and whatever
  // inherited its stderr have closed theirs.
  err_fd_ = err_pipe[0];
}

Daemon::~Daemon() {
  if (!status_) Signal(SIGKILL, std::chrono::seconds(5));
  if (err_fd_ >= 0) ::close(err_fd_);
}

// False covers a passed deadline, a poll error and end of file alike. Less than a millisecond left
// counts as passed.
bool Daemon::ReadSome(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{err_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(err_fd_, buf, sizeof(buf));
  if (n <= 0) return false;
  log_.append(buf, static_cast<size_t>(n));
  return true;
}

// Takes what is already in the pipe without waiting and returns the whole log so far, not just the
// new part.
const std::string& Daemon::Drain() {
  pollfd p{err_fd_, POLLIN, 0};
  char buf[4096];
  while (::poll(&p, 1, 0) > 0) {
    const ssize_t n = ::read(err_fd_, buf, sizeof(buf));
    if (n <= 0) break;
    log_.append(buf, static_cast<size_t>(n));
  }
  return log_;
}

// The search starts at the beginning of the log, so a line that was read earlier is found at once.
// An unfinished last line is not matched until its newline arrives.
std::optional<std::string> Daemon::WaitForLine(const std::string& text,
                                               std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  size_t from = 0;
  for (;;) {
    size_t end;
    while ((end = log_.find('\n', from)) != std::string::npos) {
      std::string line = log_.substr(from, end - from);
      from = end + 1;
      if (line.find(text) != std::string::npos) return line;
    }
    if (!ReadSome(until)) return std::nullopt;
  }
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      // Each read gets a fresh 200 ms, so this ends at end of file or after a silence; a program
      // the daemon started may still hold the pipe open.
      while (ReadSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
      }
      // An exit code is kept as it is and death by a signal becomes 128 plus its number: SIGKILL,
      // 9, gives 137.
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Keep the pipe drained so the daemon never blocks on its log.
    if (!ReadSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
      // After end of file ReadSome returns at once, and without this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::optional<int> Daemon::Signal(int sig, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  ::kill(pid_, sig);
  auto st = Wait(timeout);
  if (!st) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  // Empty when the process outlived the timeout, even though it has been killed since; a later
  // call then returns the recorded status.
  return st;
}

namespace {

int Connect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Sends the bytes, reads no answer and keeps the connection open until destruction.
OpenConnection::OpenConnection(const std::string& address, const std::string& bytes)
    : fd_(Connect(address)) {
  if (fd_ >= 0) (void)::write(fd_, bytes.data(), bytes.size());
}

OpenConnection::~OpenConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The tail follows the [mcp] section, so keys placed before its first header belong to that
// section.
std::string DaemonIni(const std::string& dir, const std::string& listen,
                      const std::string& metrics_listen, const std::string& tail) {
  return "[deployment]\n"
         "base_host = vyr.test\n"
         "control_host = control.vyr.test\n"
         "tenant_image = registry.vyr.test/vyr:1\n"
         "systemd_scope = user\n"
         "listen = " +
         listen + "\nmetrics_listen = " + metrics_listen +
         "\n"
         "[registry]\n"
         "local_dir = " +
         dir +
         "/releases\n"
         "[mcp]\n"
         "image = registry.vyr.test/mcp:1\n" +
         tail;
}

std::string DatabaseURL(const std::string& server_dsn, const std::string& name) {
  const size_t scheme = server_dsn.find("://");
  if (scheme == std::string::npos) return "";
  const size_t slash = server_dsn.find('/', scheme + 3);
  if (slash == std::string::npos) return "";
  const size_t query = server_dsn.find('?', slash);
  return server_dsn.substr(0, slash + 1) + name +
         (query == std::string::npos ? "" : server_dsn.substr(query));
}

void DropDatabase(const std::string& server_dsn, const std::string& name) {
  auto admin = dbx::OpenUnmigrated(Context::Background(), server_dsn, {1, 0, {}, {}});
  if (!admin) return;
  (void)(*admin)->ExecContext(
      Context::Background(),
      "DROP DATABASE IF EXISTS " + dbx::QuoteIdentifier(name) + " WITH (FORCE)");
  (*admin)->Close();
}

// HTTP/1.0 without keep-alive has the server close after its answer, so the body is whatever
// arrives before end of file. There is no timeout; a connection cut before the headers end returns
// the answer unfilled.
HttpAnswer HttpRequest(const std::string& address, const std::string& method,
                       const std::string& path, const std::string& body) {
  HttpAnswer a;
  int fd = Connect(address);
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + address + "\r\n";
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)::write(fd, req.data(), req.size());
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return a;
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, hence the minimum of 12
  // above.
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, split);
  a.body = all.substr(split + 4);
  return a;
}

}  // namespace steerd::testing
