#pragma once

namespace steerd::inline core {

// Makes the allocator serve large blocks (answers of megabytes) from
// mappings of their own, which go back to the system when freed. Left to
// itself it raises that bound after the first large block is freed and then
// keeps such blocks in its heaps, so the process stays at its peak. Called
// once at start-up.
void ReturnLargeBlocksWhenFreed();

}  // namespace steerd::core
