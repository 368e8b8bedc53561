#include "http/body_bytes.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace steerd::http {

// Under the address sanitizer the general allocator is kept: it watches the
// bounds of what it hands out.
#if defined(__SANITIZE_ADDRESS__)
void* TakeSystemBlock(size_t n) { return ::operator new(n); }
void GiveSystemBlock(void* p, size_t) { ::operator delete(p); }
#else
namespace {

// Blocks are mapped in whole mebibytes, so that one freed serves the next
// body of about its size.
constexpr size_t kGrain = 1 << 20;
// Freed blocks stay mapped for the next bodies (mapping each body afresh
// serialises the threads behind the process's map lock), at most this many.
constexpr size_t kKeptBlocks = 64;
// Of those, the pages of at most this much stay too while other bodies are
// held, so that under a stream of uploads the next body does not fault in
// and zero each of its pages; once no body is held, every page goes back.
constexpr size_t kKeptPageBytes = 16 << 20;

size_t Rounded(size_t n) { return (n + kGrain - 1) / kGrain * kGrain; }

struct Block {
  void* p;
  size_t size;
  bool paged;  // its pages are still there
};

struct Kept {
  std::mutex mu;
  std::vector<Block> blocks;
  size_t held = 0;         // blocks taken and not given back
  size_t paged_bytes = 0;  // of the kept blocks, those with their pages
};

Kept& KeptBlocks() {
  static Kept* kept = new Kept();  // never destroyed: bodies may outlive static teardown
  return *kept;
}

}  // namespace

void* TakeSystemBlock(size_t n) {
  size_t size = Rounded(n);
  {
    Kept& kept = KeptBlocks();
    std::lock_guard lock(kept.mu);
    ++kept.held;
    auto best = kept.blocks.end();
    for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
      if (it->size == size && (best == kept.blocks.end() || it->paged)) best = it;
    }
    if (best != kept.blocks.end()) {
      void* p = best->p;
      if (best->paged) kept.paged_bytes -= size;
      kept.blocks.erase(best);
      return p;
    }
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::lock_guard lock(KeptBlocks().mu);
    --KeptBlocks().held;
    throw std::bad_alloc();
  }
  return p;
}

void GiveSystemBlock(void* p, size_t n) {
  size_t size = Rounded(n);
  Kept& kept = KeptBlocks();
  std::lock_guard lock(kept.mu);
  --kept.held;
  if (kept.held == 0) {
    for (auto& b : kept.blocks) {
      if (b.paged) ::madvise(b.p, b.size, MADV_DONTNEED);
      b.paged = false;
    }
    kept.paged_bytes = 0;
  } else if (kept.paged_bytes + size <= kKeptPageBytes && kept.blocks.size() < kKeptBlocks) {
    kept.blocks.push_back({p, size, true});
    kept.paged_bytes += size;
    return;
  }
  ::madvise(p, size, MADV_DONTNEED);
  if (kept.blocks.size() < kKeptBlocks) {
    kept.blocks.push_back({p, size, false});
    return;
  }
  ::munmap(p, size);
}
#endif

}  // namespace steerd::http
