#pragma once

// An edge admin endpoint on a unix socket that refuses every request: it
// reads each request whole and answers 500, as an edge whose loads fail
// does. Put in the place of a running edge's own socket, it leaves that
// edge serving the document it last loaded. A test may act while a request
// waits for its answer, as the client that sent it waits.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace steerd::edge::testing {

class RefusingAdmin {
 public:
  explicit RefusingAdmin(std::string socket, std::function<void()> before_answer = nullptr)
      : path_(std::move(socket)), before_answer_(std::move(before_answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) std::abort();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~RefusingAdmin() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  RefusingAdmin(const RefusingAdmin&) = delete;
  RefusingAdmin& operator=(const RefusingAdmin&) = delete;

  // How many requests it refused so far.
  int Refused() const { return refused_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval bound{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      if (ReadRequest(c)) {
        if (before_answer_) before_answer_();
        static constexpr char kAnswer[] =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
            "Content-Length: 35\r\nConnection: close\r\n\r\n"
            "{\"error\":\"loading config: refused\"}";
        (void)!::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);  // its client may be gone
        ++refused_;
      }
      ::close(c);
    }
  }

  // Reads the header and the body it announces; false when the client went
  // or stalled first.
  static bool ReadRequest(int c) {
    std::string in;
    size_t want = std::string::npos;
    char buf[65536];
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        want = end + 4 + BodyLength(in.substr(0, end));
      }
    }
    return true;
  }

  static size_t BodyLength(std::string header) {
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    const size_t at = header.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(header.c_str() + at + 17, nullptr, 10);
  }

  std::string path_;
  std::function<void()> before_answer_;  // run on the endpoint's thread
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// The edge's admin socket taken from the daemon while the edge goes on
// serving the document it last loaded: moved aside, and in its place
// nothing (the socket gone) or a stand-in refusing every load with 500.
// Put back as it was at the end.
class AdminOutage {
 public:
  AdminOutage(std::string socket, bool refusing, std::function<void()> before_answer = nullptr)
      : socket_(std::move(socket)) {
    std::filesystem::rename(socket_, Aside());
    if (refusing) stand_in_ = std::make_unique<RefusingAdmin>(socket_, std::move(before_answer));
  }
  ~AdminOutage() {
    stand_in_.reset();
    std::filesystem::rename(Aside(), socket_);
  }
  AdminOutage(const AdminOutage&) = delete;
  AdminOutage& operator=(const AdminOutage&) = delete;

  int Refused() const { return stand_in_ ? stand_in_->Refused() : 0; }

 private:
  std::string Aside() const { return socket_ + ".aside"; }

  std::string socket_;
  std::unique_ptr<RefusingAdmin> stand_in_;
};

}  // namespace steerd::edge::testing
