#pragma once

namespace steerd::inline core {

// Makes the allocator give large blocks (answers of megabytes) back to the
// system once freed. Left to itself the C library's allocator raises its
// bound for such blocks after the first one is freed and then keeps them in
// its heaps, so the process stays at its peak. Under jemalloc the same is set
// where this is defined and holds from before main, whether or not this is
// called. Called once at start-up.
void ReturnLargeBlocksWhenFreed();

}  // namespace steerd::core
