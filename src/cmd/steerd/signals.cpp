#include "cmd/steerd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace steerd::cmd {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Lives as long as the process: it ends with it, waiting for a signal that
  // later ones would ignore.
  std::thread([this, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (on_signal_) on_signal_();
    {
      // Nothing of this object is touched after Wait may return.
      std::lock_guard lock(mu_);
      signalled_ = true;
      cv_.notify_all();
    }
    for (;;) {
      while (sigwait(&set, &sig) != 0) {
      }
    }
  }).detach();
}

void TerminationSignals::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return signalled_; });
}

}  // namespace steerd::cmd
