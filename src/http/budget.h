#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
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
  // A take for a body already being read: it comes before the takes of
  // bodies not begun (its own party's even while it waits at the party's
  // bound), so that the bodies under way end rather than all wait half
  // way.
  bool under_way = false;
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
  // The takes one party of the untrusted may have waiting at once; one past
  // it is refused rather than queued.
  size_t waiters_per_party = SIZE_MAX;
};

// Bytes that many holders draw on, bounded: a holder takes what it needs
// before it uses it and gives it back afterwards, and a take that does not
// fit waits for others to give back. Part of the budget may be kept for
// trusted takers, which never wait behind the others; the rest is divided
// between anonymous takers and the other untrusted ones, each in a room of
// its own, and bounded per party within it.
//
// Waiting takes are served class by class (trusted, then the others), the
// takes of bodies under way before the others within each, and within
// those in turn among parties: each party's takes wait in a queue of their
// own, and the next grant goes to the party holding least, the one waiting
// longest for its turn among equals. A party's backlog so delays others by
// about one take, and what any step costs grows with the log of the
// parties waiting, never with the takes.
class ByteBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ByteBudget(BudgetBounds bounds);
  explicit ByteBudget(uint64_t capacity) : ByteBudget(BudgetBounds{.capacity = capacity}) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit and no waiting take served before this one
  // would be holds it back. A take larger than the whole budget fits only
  // while nothing is taken.
  bool TryTake(uint64_t n, Taker taker = {});
  // Counts n bytes that are held already, whatever the bounds and whoever
  // waits: waiting would not free them. They go back with Give.
  void TakeHeld(uint64_t n, Taker taker);
  // Queues a take of n bytes. `granted` runs once the bytes are taken for
  // this waiter, on the thread that made room (inside Give or Cancel, never
  // under the budget's lock). Returns the ticket Cancel takes; none when the
  // taker's party has as many takes waiting as it may, and then `granted`
  // never runs.
  std::optional<uint64_t> Wait(uint64_t n, Taker taker, std::function<void()> granted);
  std::optional<uint64_t> Wait(uint64_t n, std::function<void()> granted) {
    return Wait(n, Taker{}, std::move(granted));
  }
  // Withdraws a waiting take; false when it was granted already.
  bool Cancel(uint64_t ticket);
  // Gives back what the same taker took.
  void Give(uint64_t n, Taker taker = {});

  uint64_t Taken() const;
  uint64_t Capacity() const { return capacity_; }

  // Tells `note`, under the budget's lock, since when the party that has
  // waited longest for its turn has waited: a party whose waiting take
  // fits within its own bound, and that got no grant since it began to
  // wait (empty: none waits so). It is told at once and again on every
  // change; it must not call the budget.
  void NoteTurnWaits(std::function<void(std::optional<Clock::time_point>)> note);

 private:
  enum Kind : size_t { kTrusted, kBounded, kAnonymous, kKinds };
  enum Level : size_t { kUnderWay, kNotBegun, kLevels };
  // Why a take does not fit, if it does not.
  enum class Misfit {
    kNone,
    kWhole,  // the whole budget
    kRoom,   // the room of its kind: the anonymous', or the other untrusted takers'
    kParty,  // its party's own bound
  };

  struct Waiter {
    uint64_t ticket;
    uint64_t bytes;
    std::function<void()> granted;
  };
  struct Party;
  // Where a flow stands among those of its kind and level that wait for
  // their turn: by what its party holds, then by how long it waited.
  struct Rank {
    uint64_t held;
    Clock::time_point since;
    uint64_t seq;
    auto operator<=>(const Rank&) const = default;
  };
  // The waiting takes of one party at one level, in the order they came.
  struct Flow {
    Party* party = nullptr;
    Level level = kNotBegun;
    std::list<Waiter> waiters;
    // Whether it waits for its turn (its first take fits its party's
    // bound), and its place among those that do.
    bool ready = false;
    Rank rank{};
  };
  struct Party {
    Kind kind = kBounded;
    std::string_view name;  // its key in the parties of its kind
    uint64_t held = 0;
    size_t waiting = 0;
    std::array<Flow, kLevels> flows;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Parties = std::unordered_map<std::string, Party, NameHash, std::equal_to<>>;
  using Queue = std::set<std::pair<Rank, Flow*>>;
  struct Ticket {
    Flow* flow;
    std::list<Waiter>::iterator at;
  };

  static Kind KindOf(const Taker& t);
  static Level LevelOf(const Taker& t) { return t.under_way ? kUnderWay : kNotBegun; }

  // All under mu_.
  Misfit MisfitOf(uint64_t n, Kind kind, uint64_t held) const;
  // Whether a waiting take served before a take of the kind and level,
  // whose party holds `held`, holds it back.
  bool HeldBack(Kind kind, Level level, uint64_t held) const;
  Party* Find(Kind kind, std::string_view name);
  Party& FindOrAdd(Kind kind, std::string_view name);
  // Drops a party that neither holds nor waits.
  void Forget(Party& p);
  void Count(Party& p, Kind kind, uint64_t n);
  // Puts the flow where it now stands: among those waiting for their turn
  // or not, and its rank; `anew` when it was just granted a take, so that
  // it waits for its next turn behind those that waited meanwhile.
  void Settle(Flow& f, bool anew);
  void SettleParty(Party& p);
  Flow* Next(Kind kind, Level level) const;
  // Takes for the waiters as far as they fit and are due; returns what to
  // run once the lock is let go.
  std::vector<std::function<void()>> GrantLocked();
  void Grant(Flow& f, std::vector<std::function<void()>>& run);
  void NoteLocked();

  const uint64_t capacity_;
  // The room of each kind and what one party may hold in it (the trusted
  // draw on the whole budget, unbounded).
  std::array<uint64_t, kKinds> room_;
  std::array<uint64_t, kKinds> per_party_;
  const size_t waiters_per_party_;
  mutable std::mutex mu_;
  uint64_t taken_ = 0;
  std::array<uint64_t, kKinds> taken_by_kind_{};
  std::array<Parties, kKinds> parties_;
  // The flows waiting for their turn, by kind and level, in the order they
  // are served; and all of them by how long they waited.
  std::array<std::array<Queue, kLevels>, kKinds> due_;
  std::set<std::pair<Clock::time_point, uint64_t>> by_since_;
  std::unordered_map<uint64_t, Ticket> tickets_;
  uint64_t next_ticket_ = 0;
  uint64_t next_seq_ = 0;
  std::function<void(std::optional<Clock::time_point>)> note_;
  std::optional<Clock::time_point> noted_;
};

}  // namespace steerd::http
