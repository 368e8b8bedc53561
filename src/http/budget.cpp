#include "http/budget.h"

#include <algorithm>
#include <vector>

namespace steerd::http {

bool ByteBudget::FitsSharedLocked(uint64_t n, bool trusted) const {
  bool fits = taken_ == 0 || (n <= capacity_ && taken_ <= capacity_ - n);
  if (!fits || trusted) return fits;
  return n <= shared_ && taken_untrusted_ <= shared_ - n;
}

bool ByteBudget::FitsLocked(uint64_t n, bool trusted, std::string_view party) const {
  if (!FitsSharedLocked(n, trusted)) return false;
  if (trusted) return true;
  auto it = by_party_.find(std::string(party));
  uint64_t held = it == by_party_.end() ? 0 : it->second;
  // A party holding nothing takes what it needs, as with the whole budget.
  return held == 0 || (n <= per_party_ && held <= per_party_ - n);
}

void ByteBudget::TakeLocked(uint64_t n, bool trusted, std::string_view party) {
  taken_ += n;
  if (trusted) return;
  taken_untrusted_ += n;
  by_party_[std::string(party)] += n;
}

bool ByteBudget::TryTake(uint64_t n, Taker taker) {
  std::lock_guard lock(mu_);
  // Trusted takes queue only behind each other.
  bool queued = !trusted_waiters_.empty() || (!taker.trusted && !waiters_.empty());
  if (queued || !FitsLocked(n, taker.trusted, taker.party)) return false;
  TakeLocked(n, taker.trusted, taker.party);
  return true;
}

uint64_t ByteBudget::Wait(uint64_t n, Taker taker, std::function<void()> granted) {
  std::vector<std::function<void()>> run;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ++next_ticket_;
    auto& queue = taker.trusted ? trusted_waiters_ : waiters_;
    queue.push_back(Waiter{ticket, n, taker.trusted, std::string(taker.party), std::move(granted)});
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
      taken_untrusted_ -= std::min(n, taken_untrusted_);
      auto it = by_party_.find(std::string(taker.party));
      if (it != by_party_.end()) {
        it->second -= std::min(n, it->second);
        if (it->second == 0) by_party_.erase(it);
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
    TakeLocked(it->bytes, it->trusted, it->party);
    run.push_back(std::move(it->granted));
    return queue.erase(it);
  };
  while (!trusted_waiters_.empty() && FitsLocked(trusted_waiters_.front().bytes, true, {})) {
    grant(trusted_waiters_.begin(), trusted_waiters_);
  }
  if (!trusted_waiters_.empty()) return run;
  // A party at its own bound waits without holding back the others; the
  // first that waits for the shared room does.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (FitsLocked(it->bytes, false, it->party)) {
      it = grant(it, waiters_);
      continue;
    }
    if (!FitsSharedLocked(it->bytes, false)) break;
    ++it;
  }
  return run;
}

}  // namespace steerd::http
