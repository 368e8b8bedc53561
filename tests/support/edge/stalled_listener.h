/*
 * Binds a loopback port the kernel picks and holds accepted connections without writing a byte, so
 * a test can watch a client face a silent peer. One thread runs the poll loop and alone touches
 * the client list while it runs. Tests see its work through atomic counters, which may trail the
 * network by one loop round.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace steerd::edge::testing {

// A loopback TCP listener that accepts every connection and never answers;
// it counts how many clients hold a connection at once.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port back into addr.
    // Listening starts before the thread does, so an early client waits in the backlog.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~StalledListener() {
    // The thread must end before its descriptors are closed. The 20 ms poll timeout bounds how
    // long it takes to notice the flag.
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Open() const { return open_; }
  int MostOpen() const { return most_open_; }
  int Accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          clients_.push_back(c);
          ++accepted_;
        }
      }
      // A client that closed (or sent its handshake) is read; an end of
      // stream means it let go.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        if (::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
          ::close(fds[i].fd);
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
        }
      }
      // Published once a round, after arrivals and departures: with three clients, one leaving and
      // one joining in the same round keeps the peak at 3, not 4.
      open_ = static_cast<int>(clients_.size());
      most_open_ = std::max(most_open_.load(), open_.load());
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0}, most_open_{0}, accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace steerd::edge::testing
