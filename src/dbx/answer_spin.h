#pragma once

#include <atomic>
#include <chrono>

namespace steerd::dbx {

// A thread that sleeps until a statement's answer arrives pays for waking up
// again, and on a virtual machine whose idle core has halted that wake-up
// costs as much as a short statement itself. Watching the socket for a short
// while first keeps the core awake for answers that come quickly; a slower
// answer is then waited for asleep as before.
//
// Watching burns a core, so only a few threads of a pool watch at once; the
// others sleep at once. A watching thread yields its core between looks, so
// on a machine with no core to spare it delays nobody.
class SpinGate {
 public:
  explicit SpinGate(int max_spinners) : max_(max_spinners) {}
  SpinGate(const SpinGate&) = delete;
  SpinGate& operator=(const SpinGate&) = delete;

  // A gate letting a quarter of this process's cores watch, at least one.
  static int DefaultSpinners();

  // Whether this thread may watch now; every true is followed by Leave.
  bool TryEnter();
  void Leave();

 private:
  const int max_;
  std::atomic<int> spinning_{0};
};

// How long the wait for an answer, or for the next piece of a large one, is
// watched before its thread sleeps: a quick statement's whole round trip on a
// busy machine. Once a piece took longer, the rest of that answer is waited
// for asleep.
inline constexpr std::chrono::microseconds kAnswerSpin{200};

// Watches fd until it is readable, for at most what is left of budget, which
// the watch uses up; nothing happens when the budget is spent or the gate is
// full (then the budget is given up, so a thread does not ask again for the
// same answer). True when fd became readable.
bool SpinUntilReadable(int fd, SpinGate& gate, std::chrono::nanoseconds& budget);

}  // namespace steerd::dbx
