#include "dbx/answer_spin.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>

#include "core/cores.h"

namespace steerd::dbx {

int SpinGate::DefaultSpinners() { return std::max(1, UsableCores() / 4); }

bool SpinGate::TryEnter() {
  int now = spinning_.load(std::memory_order_relaxed);
  while (now < max_) {
    if (spinning_.compare_exchange_weak(now, now + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void SpinGate::Leave() { spinning_.fetch_sub(1, std::memory_order_release); }

bool SpinUntilReadable(int fd, SpinGate& gate, std::chrono::nanoseconds& budget) {
  using Clock = std::chrono::steady_clock;
  if (budget <= std::chrono::nanoseconds::zero()) return false;
  if (!gate.TryEnter()) {
    budget = std::chrono::nanoseconds::zero();
    return false;
  }
  const auto start = Clock::now();
  const auto until = start + budget;
  bool readable = false;
  auto now = start;
  do {
    pollfd p{fd, POLLIN, 0};
    // Hang-ups and errors count as ready: the driver reads and reports them.
    readable = poll(&p, 1, 0) > 0;
    // On a busy core the thread that is to answer (the server's, or one that
    // feeds it) may be waiting for this one: it goes first.
    if (!readable) sched_yield();
    now = Clock::now();
  } while (!readable && now < until);
  gate.Leave();
  budget = std::max(std::chrono::nanoseconds::zero(),
                    budget - std::chrono::duration_cast<std::chrono::nanoseconds>(now - start));
  return readable;
}

}  // namespace steerd::dbx
