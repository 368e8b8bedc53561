#pragma once

// Many plain TCP connections to one listener from given addresses, driven
// by one thread with non-blocking sockets: each sends a request and, once
// it is answered, the next on the same connection (a new one when the
// answer closes it), a while later when told to come back (503); or sends
// it and resets the connection, anew a while later. What a sender set on
// keeping a backlog queued, or on leaving requests behind it, does.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace steerd::testing {

class Flood {
 public:
  enum class Mode {
    kKeepAlive,  // a request at a time on each connection, the next once answered
    kReset,      // a request, then a reset, on a connection made anew each time
  };
  struct Options {
    std::string target;                // "ip:port"
    std::vector<std::string> sources;  // addresses to connect from
    int connections_per_source = 1;
    std::string request;
    Mode mode = Mode::kKeepAlive;
    // How long a connection waits before it asks again once told to come
    // back, or, resetting, before its next request.
    std::chrono::milliseconds pause{0};
  };

  // Starts on a thread of its own, at the lowest priority, in the calling
  // thread's network namespace; raises the process's bound on open files
  // as far as allowed.
  explicit Flood(Options options);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void Stop();

  // Answers by status (kKeepAlive), and requests sent.
  std::map<int, int> ByStatus() const;
  long Sent() const { return sent_; }

 private:
  void Run();

  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  mutable std::mutex mu_;
  std::map<int, int> by_status_;
  std::thread thread_;
};

}  // namespace steerd::testing
