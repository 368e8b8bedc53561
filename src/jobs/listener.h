#pragma once

// Private to the jobs module: the connection that hears job inserts.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace steerd::jobs {

// Holds one connection of its own (outside the job pool, because a listening
// session must stay open) listening on the insert channel, and calls
// on_insert with the queue name of each notification. A lost connection is
// opened again after a pause; meanwhile the fetchers' poll interval carries
// on alone.
class Listener {
 public:
  using OnInsert = std::function<void(std::string_view queue)>;
  using Warn = std::function<void(std::string_view message, std::string_view error)>;

  Listener(std::string dsn, OnInsert on_insert, Warn warn);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Start();
  // Ends the connection and waits for its thread.
  void Stop();
  // Whether a connection is listening right now.
  bool Listening() const { return listening_; }

 private:
  void Run();

  std::string dsn_;
  OnInsert on_insert_;
  Warn warn_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

}  // namespace steerd::jobs
