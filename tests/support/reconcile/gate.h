#pragma once

// A point where a thread of the code under test stops until the test lets it
// go on: the first thread to reach it says so and waits, the test waits for
// that, does what it must while the thread is held, and opens the gate, which
// then lets every thread through. A gate opens as it goes, so a test that
// ends early leaves no thread held.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace steerd::reconcile::testing {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }

  // Called by the held thread.
  void Pass() {
    std::shared_ptr<State> s = state_;  // outlives the gate while held
    std::unique_lock lock(s->mu);
    s->arrived = true;
    s->changed.notify_all();
    s->changed.wait(lock, [&] { return s->open; });
  }

  // Whether a thread reached the gate within the bound.
  bool Reached(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] { return state_->arrived; });
  }

  void Open() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool arrived = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace steerd::reconcile::testing
