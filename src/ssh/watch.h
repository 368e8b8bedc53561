#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "core/context.h"

namespace steerd::ssh {

// Runs an action once when the context ends, unless stopped first. Blocking
// libssh calls cannot watch a context themselves; the action breaks them off
// (shuts a socket down, wakes a poll). Stop (or destruction) returns only
// after a started action has finished.
class Watch {
 public:
  Watch(const Context& ctx, std::function<void()> action);
  ~Watch() { Stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Stop();

 private:
  Context watched_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace steerd::ssh
