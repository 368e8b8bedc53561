/*
 * Counts the CPUs in the calling thread's affinity mask, or the hardware threads when that gives
 * no answer.
 */
#include "core/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace steerd::inline core {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace steerd::inline core
