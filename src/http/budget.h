#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace steerd::http {

// Bytes that many holders draw on, bounded: a holder takes what it needs
// before it uses it and gives it back afterwards, and a take that does not
// fit waits, in arrival order, for others to give back.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit and nobody waits before this take. A take
  // larger than the whole budget fits only while nothing is taken.
  bool TryTake(uint64_t n);
  // Queues a take of n bytes. `granted` runs once the bytes are taken for
  // this waiter, on the thread that made room (inside Give or Cancel, never
  // under the budget's lock). Returns the ticket Cancel takes.
  uint64_t Wait(uint64_t n, std::function<void()> granted);
  // Withdraws a waiting take; false when it was granted already.
  bool Cancel(uint64_t ticket);
  void Give(uint64_t n);

  uint64_t Taken() const;
  uint64_t Capacity() const { return capacity_; }

 private:
  struct Waiter {
    uint64_t ticket;
    uint64_t bytes;
    std::function<void()> granted;
  };
  bool FitsLocked(uint64_t n) const;
  // Takes for the waiters at the front as far as they fit; under mu_.
  std::vector<std::function<void()>> GrantLocked();

  const uint64_t capacity_;
  mutable std::mutex mu_;
  uint64_t taken_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace steerd::http
