/*
 * A thread sleeps on a child of the caller's context, which wakes it both when that context ends
 * and on Stop.
 */
#include "ssh/watch.h"

#include <chrono>

namespace steerd::ssh {

Watch::Watch(const Context& ctx, std::function<void()> action)
    : watched_(Context::WithCancel(ctx)) {
  thread_ = std::thread([this, ctx, action = std::move(action)] {
    using namespace std::chrono_literals;
    while (!stopped_.load() && watched_.SleepFor(24h)) {
    }
    if (!stopped_.load() && ctx.Done()) action();
  });
}

void Watch::Stop() {
  if (!thread_.joinable()) return;
  // Set before the cancel, so the woken thread sees it and skips the action.
  stopped_.store(true);
  watched_.Cancel();
  thread_.join();
}

}  // namespace steerd::ssh
