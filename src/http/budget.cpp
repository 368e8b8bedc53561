#include "http/budget.h"

#include <algorithm>
#include <vector>

namespace steerd::http {

bool ByteBudget::FitsLocked(uint64_t n) const {
  return taken_ == 0 || (n <= capacity_ && taken_ <= capacity_ - n);
}

bool ByteBudget::TryTake(uint64_t n) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !FitsLocked(n)) return false;
  taken_ += n;
  return true;
}

uint64_t ByteBudget::Wait(uint64_t n, std::function<void()> granted) {
  std::vector<std::function<void()>> run;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ++next_ticket_;
    waiters_.push_back(Waiter{ticket, n, std::move(granted)});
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
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.ticket == ticket; });
    if (it != waiters_.end()) {
      found = true;
      waiters_.erase(it);
      // The one withdrawn may have held back smaller takes behind it.
      run = GrantLocked();
    }
  }
  for (auto& f : run) f();
  return found;
}

void ByteBudget::Give(uint64_t n) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    taken_ -= std::min(n, taken_);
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
  while (!waiters_.empty() && FitsLocked(waiters_.front().bytes)) {
    taken_ += waiters_.front().bytes;
    run.push_back(std::move(waiters_.front().granted));
    waiters_.pop_front();
  }
  return run;
}

}  // namespace steerd::http
