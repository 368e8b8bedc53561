#include "core/memory.h"

#include <malloc.h>

// Read by jemalloc, which the daemon and the benchmark programs are linked
// with, when it starts, before main. Freed pages go back to the system a
// second after they were last used, by the allocator's own thread, so the
// process does not stay at its peak even when it falls quiet; pages used
// again within that second are not faulted in afresh. Programs on the C
// library's allocator never read it.
extern "C" {
// NOLINTNEXTLINE: the allocator looks this name up; it is a constant.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

namespace steerd::inline core {

void ReturnLargeBlocksWhenFreed() {
  // Under the C library's allocator. A fixed bound also turns off its
  // raising of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace steerd::core
