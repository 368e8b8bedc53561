#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace steerd::http {

// Who takes from a budget: whether the taker is trusted (an operator), and
// the party it is bounded as (a peer address, a tenant).
struct Taker {
  bool trusted = true;
  std::string_view party;
};

// Bytes that many holders draw on, bounded: a holder takes what it needs
// before it uses it and gives it back afterwards, and a take that does not
// fit waits, in arrival order, for others to give back. Part of the budget
// may be kept for trusted takers, which never wait behind the others, and
// what the others take is bounded per party as well.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t capacity, uint64_t kept_for_trusted = 0,
                      uint64_t per_party = UINT64_MAX)
      : capacity_(capacity),
        shared_(kept_for_trusted < capacity ? capacity - kept_for_trusted : 0),
        per_party_(per_party) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit and nobody waits before this take. A take
  // larger than the whole budget fits only while nothing is taken.
  bool TryTake(uint64_t n, Taker taker = {});
  // Queues a take of n bytes. `granted` runs once the bytes are taken for
  // this waiter, on the thread that made room (inside Give or Cancel, never
  // under the budget's lock). Returns the ticket Cancel takes.
  uint64_t Wait(uint64_t n, Taker taker, std::function<void()> granted);
  uint64_t Wait(uint64_t n, std::function<void()> granted) {
    return Wait(n, Taker{}, std::move(granted));
  }
  // Withdraws a waiting take; false when it was granted already.
  bool Cancel(uint64_t ticket);
  // Gives back what the same taker took.
  void Give(uint64_t n, Taker taker = {});

  uint64_t Taken() const;
  uint64_t Capacity() const { return capacity_; }

 private:
  struct Waiter {
    uint64_t ticket;
    uint64_t bytes;
    bool trusted;
    std::string party;
    std::function<void()> granted;
  };
  // Whether n fits the whole budget and, for an untrusted taker, the room
  // the untrusted share; under mu_.
  bool FitsSharedLocked(uint64_t n, bool trusted) const;
  bool FitsLocked(uint64_t n, bool trusted, std::string_view party) const;
  void TakeLocked(uint64_t n, bool trusted, std::string_view party);
  // Takes for the waiters as far as they fit, trusted ones first, each kind
  // in arrival order; under mu_.
  std::vector<std::function<void()>> GrantLocked();

  const uint64_t capacity_;
  // What untrusted takers may hold together, and each party of them.
  const uint64_t shared_;
  const uint64_t per_party_;
  mutable std::mutex mu_;
  uint64_t taken_ = 0;
  uint64_t taken_untrusted_ = 0;
  std::unordered_map<std::string, uint64_t> by_party_;
  uint64_t next_ticket_ = 0;
  std::deque<Waiter> trusted_waiters_;
  std::deque<Waiter> waiters_;
};

}  // namespace steerd::http
