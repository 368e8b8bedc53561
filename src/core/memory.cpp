#include "core/memory.h"

#include <malloc.h>

namespace steerd::inline core {

void ReturnLargeBlocksWhenFreed() {
  // A fixed bound also turns off the allocator's raising of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace steerd::core
