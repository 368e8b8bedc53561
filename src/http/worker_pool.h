#pragma once

// The handler threads of a server and the requests that wait for them.
// Private to the http module.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/load.h"

namespace steerd::http {

class Conn;

// Handler threads: a handler may block (on the database, or on a slow client
// taking a streamed answer), so handlers never run on the loops. Requests
// whose body has arrived wait here, in arrival order, for one of them.
class WorkerPool {
 public:
  WorkerPool(int count, std::shared_ptr<HandlerLoad> load);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Count() const { return count_; }
  void Start();
  void Submit(std::shared_ptr<Conn> conn);
  // Takes a request off the queue before a handler took it; false when one did.
  bool Unqueue(const Conn* conn);
  // Lets the running handlers return and ends the threads; what still waits
  // is dropped unstarted.
  void Stop();

 private:
  struct Queued {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  void Run(int index);
  // Under mu_.
  void NoteOldestWaitLocked();

  const int count_;
  std::shared_ptr<HandlerLoad> load_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> pending_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace steerd::http
