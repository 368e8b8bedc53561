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

// Who takes from a budget: whether the taker is trusted (an operator), the
// party it is bounded as (a sender, a tenant), and whether it carries no
// credential at all, which keeps it to the room such takers have.
struct Taker {
  bool trusted = true;
  std::string_view party;
  bool anonymous = false;
  // Where the take stands among waiting ones: lower first, equal ones in
  // arrival order. A request keeps one order for every take of its body, so
  // a body under way comes before the ones that arrived after it.
  uint64_t order = 0;
};

// How a budget's bytes are divided.
struct BudgetBounds {
  uint64_t capacity = 0;
  // What only trusted takers may take, so they never wait behind the others.
  uint64_t kept_for_trusted = 0;
  // What one party of the untrusted may hold at once.
  uint64_t per_party = UINT64_MAX;
  // Of the untrusted room, what anonymous takers have: a room of their own,
  // which they never leave and the other untrusted takers never draw on;
  // and what one party of them may hold there.
  uint64_t anonymous = 0;
  uint64_t per_anonymous_party = UINT64_MAX;
};

// Bytes that many holders draw on, bounded: a holder takes what it needs
// before it uses it and gives it back afterwards, and a take that does not
// fit waits for others to give back. Part of the budget may be kept for
// trusted takers, which never wait behind the others; the rest is divided
// between anonymous takers and the other untrusted ones, each in a room of
// its own, and bounded per party within it.
class ByteBudget {
 public:
  explicit ByteBudget(BudgetBounds bounds);
  explicit ByteBudget(uint64_t capacity) : ByteBudget(BudgetBounds{.capacity = capacity}) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit and no waiter that comes first holds this
  // take back. A take larger than the whole budget fits only while nothing
  // is taken.
  bool TryTake(uint64_t n, Taker taker = {});
  // Counts n bytes that are held already, whatever the bounds and whoever
  // waits: waiting would not free them. They go back with Give.
  void TakeHeld(uint64_t n, Taker taker);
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
    bool anonymous;
    uint64_t order;
    std::string party;
    std::function<void()> granted;
  };
  // Why a take does not fit, if it does not; under mu_.
  enum class Misfit {
    kNone,
    kWhole,  // the whole budget
    kRoom,   // the room of its kind: the anonymous', or the other untrusted takers'
    kParty,  // its party's own bound
  };
  Misfit MisfitLocked(uint64_t n, const Taker& taker) const;
  // Whether the waiter, queued before a take, holds it back: it waits for
  // room the take would also draw on. Under mu_.
  bool HoldsBackLocked(const Waiter& w, const Taker& taker) const;
  void TakeLocked(uint64_t n, const Taker& taker);
  // Takes for the waiters as far as they fit, trusted ones first, each kind
  // in order; under mu_.
  std::vector<std::function<void()>> GrantLocked();

  const uint64_t capacity_;
  // The rooms of the untrusted takers that carry a credential and of the
  // anonymous ones, and what one party may hold in each.
  const uint64_t bounded_;
  const uint64_t per_party_;
  const uint64_t anonymous_;
  const uint64_t per_anonymous_party_;
  mutable std::mutex mu_;
  uint64_t taken_ = 0;
  uint64_t taken_bounded_ = 0;
  uint64_t taken_anonymous_ = 0;
  std::unordered_map<std::string, uint64_t> by_party_;
  std::unordered_map<std::string, uint64_t> by_anonymous_party_;
  uint64_t next_ticket_ = 0;
  // Each in order (see Taker::order).
  std::deque<Waiter> trusted_waiters_;
  std::deque<Waiter> waiters_;
};

}  // namespace steerd::http
