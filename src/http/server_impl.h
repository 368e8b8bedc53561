#pragma once

// The state a server shares among its listeners, loops, connections and
// handler threads: its options, the bounds on what connections hold, and
// who is busy. Private to the http module (it carries the I/O library).

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cores.h"
#include "http/budget.h"
#include "http/header_room.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace steerd::http {

class Conn;

// One event loop and the thread that runs it. A connection lives on one loop
// for its whole life, so its callbacks never contend with another thread's
// and need no strand.
struct Loop {
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
};

// Handler threads: a handler may wait on the database (a console statement
// runs for up to half a minute) or on a slow client taking a streamed answer,
// and a few such must not hold every one.
inline constexpr int kMinWorkers = 16;

inline int WorkerCount(const ServerOptions& o) {
  return o.workers > 0 ? o.workers : std::max(kMinWorkers, 2 * UsableCores());
}

// The handlers requests that hold theirs long may take at once: as given,
// or a quarter of them, at least one.
inline uint64_t HandlerShare(int given, const ServerOptions& o) {
  return static_cast<uint64_t>(given > 0 ? given : std::max(1, WorkerCount(o) / 4));
}

// The slots (or waiting places) of long-running requests, divided as the
// body room is: half kept for operators, the rest bounded per party.
inline BudgetBounds LongShare(uint64_t all, int per_party) {
  return {.capacity = all,
          .kept_for_trusted = all / 2,
          .per_party = static_cast<uint64_t>(std::max(1, per_party))};
}

// The handlers divided among parties: a quarter kept for operators, a
// quarter the most requests without a credential take, and what one other
// party holds bounded; too few to divide, they are all anyone's.
inline BudgetBounds HandlerRooms(const ServerOptions& o) {
  const auto all = static_cast<uint64_t>(WorkerCount(o));
  if (all < 4) return {.capacity = all, .waiters_per_party = o.max_waiting_requests_per_party};
  const auto per_party = static_cast<uint64_t>(std::max(1, o.max_handlers_per_party));
  return {.capacity = all,
          .kept_for_trusted = all / 4,
          .per_party = per_party,
          .anonymous = all / 4,
          .per_anonymous_party = per_party,
          .waiters_per_party = o.max_waiting_requests_per_party};
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o);

  Handler handler;
  ServerOptions opts;

  // What connections may hold (see admission.cpp, and Conn::Dispatch for
  // long-running requests): request bodies in memory, headers still
  // arriving, handlers of each party, handlers of streams and of
  // long-running requests (counted one each), and what read buffers hold.
  ByteBudget bodies;
  HeaderRoom headers;
  ByteBudget handlers;
  // Whether the handlers keep a room for requests without a credential.
  bool anonymous_handlers;
  ByteBudget streams;
  ByteBudget long_requests;
  // Places of long-running requests waiting for one of those slots, without
  // a handler, counted one each.
  ByteBudget long_places;
  std::atomic<uint64_t> buffered{0};
  // Answer bytes queued for clients and not yet taken by them; held_cv
  // wakes new answers waiting for that total to fall.
  std::atomic<uint64_t> held{0};
  std::mutex held_mu;
  std::condition_variable held_cv;
  std::shared_ptr<HandlerLoad> load;
  std::string retry_after;  // seconds, for 503 answers

  std::mutex mu;  // guards conns, addresses, acceptors and started
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_id = 0;
  std::atomic<int> busy{0};
  std::atomic<bool> stopping{false};
  bool started = false;

  // Declared after what connections touch when they end, so that the loops
  // (and the connections their queues still hold) go first.
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::string> addresses;
  WorkerPool pool;

  boost::asio::io_context& NextLoop() {
    return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->ioc;
  }
  void Accept(boost::asio::ip::tcp::acceptor* acceptor);
  void StopThreads();
  void Unhold(uint64_t n) {
    if (n == 0) return;
    held -= n;
    { std::lock_guard lock(held_mu); }
    held_cv.notify_all();
  }
  void RequestDone() {
    if (--busy == 0 && stopping) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

}  // namespace steerd::http
