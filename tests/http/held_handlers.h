#pragma once

// A server whose handlers hold their thread until released, for the tests
// of what requests may hold of them.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "http/running.h"
#include "http/server.h"
#include "support/api/raw_client.h"

namespace steerd::http {

// Handlers that hold their thread until released (those the predicate
// picks, every one without it), counting whose requests reached one: the
// X-Who of each, or its peer's address without one.
class HeldHandlers {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeldHandlers(ServerOptions opts, std::function<bool(const Request&)> holds = {})
      : release_(released_.get_future().share()) {
    server_ = std::make_unique<Running>(
        [this, holds = std::move(holds)](ResponseWriter& w, Request& r) {
          if (!holds || holds(r)) {
            {
              std::lock_guard lock(mu_);
              ++reached_[Whose(r)];
            }
            release_.wait();
          }
          (void)w.Write("done");
        },
        std::move(opts));
  }
  ~HeldHandlers() { Release(); }
  HeldHandlers(const HeldHandlers&) = delete;
  HeldHandlers& operator=(const HeldHandlers&) = delete;

  const std::string& address() const { return server_->address; }

  // An answer as it came, and how long it took.
  struct Answer {
    int status = 0;
    std::string body;
    std::string retry_after;
    Clock::duration took{};
  };
  // A request sent as given from the source address (any when empty), and
  // for a while nothing more, on a thread of its own.
  std::future<Answer> Send(std::string request, std::string source = {}) {
    return std::async(std::launch::async, [this, request, source] {
      const auto start = Clock::now();
      testing::RawConnection c(server_->address, source);
      c.SetReceiveTimeout(std::chrono::seconds(30));
      testing::RawResponse r;
      if (!c.Send(request) || !c.ReadResponse(&r)) r.status = 0;
      return Answer{r.status, r.body, r.Header("Retry-After"), Clock::now() - start};
    });
  }

  // How many of the party's requests reached a handler: once as many as
  // expected did (or a generous bound passed), and a moment after that for
  // any more to show.
  int Reached(const std::string& whose, int expected) {
    for (auto until = Clock::now() + std::chrono::seconds(10);
         Count(whose) < expected && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Count(whose);
  }

  void Release() {
    if (!done_.exchange(true)) released_.set_value();
  }

 private:
  static std::string Whose(const Request& r) {
    std::string who(r.headers.Get("X-Who"));
    return who.empty() ? r.remote_address.substr(0, r.remote_address.rfind(':')) : who;
  }
  int Count(const std::string& whose) {
    std::lock_guard lock(mu_);
    return reached_[whose];
  }

  std::promise<void> released_;
  std::shared_future<void> release_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::map<std::string, int> reached_;
  std::unique_ptr<Running> server_;
};

}  // namespace steerd::http
