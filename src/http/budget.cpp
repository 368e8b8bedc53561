#include "http/budget.h"

#include <algorithm>
#include <vector>

namespace steerd::http {
namespace {

// Whether n more fits beside what is held, within the bound.
bool Within(uint64_t n, uint64_t held, uint64_t bound) { return n <= bound && held <= bound - n; }

// The room of the untrusted: all but what is kept for the trusted.
uint64_t Untrusted(const BudgetBounds& b) {
  return b.capacity - std::min(b.kept_for_trusted, b.capacity);
}

}  // namespace

ByteBudget::ByteBudget(BudgetBounds b)
    : capacity_(b.capacity),
      bounded_(Untrusted(b) - std::min(b.anonymous, Untrusted(b))),
      per_party_(b.per_party),
      anonymous_(std::min(b.anonymous, Untrusted(b))),
      per_anonymous_party_(b.per_anonymous_party) {}

ByteBudget::Misfit ByteBudget::MisfitLocked(uint64_t n, const Taker& taker) const {
  if (taken_ != 0 && !Within(n, taken_, capacity_)) return Misfit::kWhole;
  if (taker.trusted) return Misfit::kNone;
  if (taker.anonymous ? !Within(n, taken_anonymous_, anonymous_)
                      : !Within(n, taken_bounded_, bounded_)) {
    return Misfit::kRoom;
  }
  const auto& held_by = taker.anonymous ? by_anonymous_party_ : by_party_;
  auto it = held_by.find(std::string(taker.party));
  uint64_t held = it == held_by.end() ? 0 : it->second;
  // A party holding nothing takes what it needs, as with the whole budget.
  if (held != 0 && !Within(n, held, taker.anonymous ? per_anonymous_party_ : per_party_)) {
    return Misfit::kParty;
  }
  return Misfit::kNone;
}

bool ByteBudget::HoldsBackLocked(const Waiter& w, const Taker& taker) const {
  if (w.trusted) return true;
  if (taker.trusted) return false;
  // A waiter at its own party's bound waits without holding back anyone.
  switch (MisfitLocked(w.bytes, {w.trusted, w.party, w.anonymous, w.order})) {
    case Misfit::kWhole:
      return true;
    case Misfit::kRoom:
      return taker.anonymous == w.anonymous;
    default:
      return false;
  }
}

void ByteBudget::TakeLocked(uint64_t n, const Taker& taker) {
  taken_ += n;
  if (taker.trusted) return;
  (taker.anonymous ? taken_anonymous_ : taken_bounded_) += n;
  (taker.anonymous ? by_anonymous_party_ : by_party_)[std::string(taker.party)] += n;
}

bool ByteBudget::TryTake(uint64_t n, Taker taker) {
  std::lock_guard lock(mu_);
  // Trusted takes queue only behind each other; the others behind every
  // trusted one and the untrusted ones before them that wait for the same
  // room.
  for (const Waiter& w : trusted_waiters_) {
    if (!taker.trusted || w.order <= taker.order) return false;
  }
  if (!taker.trusted) {
    for (const Waiter& w : waiters_) {
      if (w.order > taker.order) break;
      if (HoldsBackLocked(w, taker)) return false;
    }
  }
  if (MisfitLocked(n, taker) != Misfit::kNone) return false;
  TakeLocked(n, taker);
  return true;
}

void ByteBudget::TakeHeld(uint64_t n, Taker taker) {
  std::lock_guard lock(mu_);
  TakeLocked(n, taker);
}

uint64_t ByteBudget::Wait(uint64_t n, Taker taker, std::function<void()> granted) {
  std::vector<std::function<void()>> run;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ++next_ticket_;
    auto& queue = taker.trusted ? trusted_waiters_ : waiters_;
    auto at = std::upper_bound(queue.begin(), queue.end(), taker.order,
                               [](uint64_t order, const Waiter& w) { return order < w.order; });
    queue.insert(at, Waiter{ticket, n, taker.trusted, taker.anonymous, taker.order,
                            std::string(taker.party), std::move(granted)});
    run = GrantLocked();
  }
  for (auto& f : run) f();
  return ticket;
}

bool ByteBudget::Cancel(uint64_t ticket) {
  std::vector<std::function<void()>> run;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto* queue : {&trusted_waiters_, &waiters_}) {
      auto it = std::find_if(queue->begin(), queue->end(),
                             [&](const Waiter& w) { return w.ticket == ticket; });
      if (it == queue->end()) continue;
      found = true;
      queue->erase(it);
      // The one withdrawn may have held back smaller takes behind it.
      run = GrantLocked();
      break;
    }
  }
  for (auto& f : run) f();
  return found;
}

void ByteBudget::Give(uint64_t n, Taker taker) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    taken_ -= std::min(n, taken_);
    if (!taker.trusted) {
      uint64_t& room = taker.anonymous ? taken_anonymous_ : taken_bounded_;
      room -= std::min(n, room);
      auto& held_by = taker.anonymous ? by_anonymous_party_ : by_party_;
      auto it = held_by.find(std::string(taker.party));
      if (it != held_by.end()) {
        it->second -= std::min(n, it->second);
        if (it->second == 0) held_by.erase(it);
      }
    }
    run = GrantLocked();
  }
  for (auto& f : run) f();
}

uint64_t ByteBudget::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::vector<std::function<void()>> ByteBudget::GrantLocked() {
  std::vector<std::function<void()>> run;
  auto grant = [&](std::deque<Waiter>::iterator it, std::deque<Waiter>& queue) {
    TakeLocked(it->bytes, {it->trusted, it->party, it->anonymous, it->order});
    run.push_back(std::move(it->granted));
    return queue.erase(it);
  };
  while (!trusted_waiters_.empty() &&
         MisfitLocked(trusted_waiters_.front().bytes, {}) == Misfit::kNone) {
    grant(trusted_waiters_.begin(), trusted_waiters_);
  }
  if (!trusted_waiters_.empty()) return run;
  // The first that waits for the whole budget holds back every one after
  // it; the first that waits for the room of its kind, those of its kind
  // after it; one at its party's bound, nobody.
  bool held[2] = {false, false};  // by whether anonymous
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (held[it->anonymous]) {
      ++it;
      continue;
    }
    Misfit misfit = MisfitLocked(it->bytes, {false, it->party, it->anonymous, it->order});
    if (misfit == Misfit::kNone) {
      it = grant(it, waiters_);
      continue;
    }
    if (misfit == Misfit::kWhole) break;
    if (misfit == Misfit::kRoom) held[it->anonymous] = true;
    ++it;
  }
  return run;
}

}  // namespace steerd::http
