#pragma once

// Where request bodies are held in memory. Private to the http module.

#include <cstddef>
#include <new>
#include <string>

namespace steerd::http {

// Blocks of this size and more come straight from the system and go
// straight back to it when freed.
inline constexpr size_t kSystemBlockBytes = 256 * 1024;

void* TakeSystemBlock(size_t n);
void GiveSystemBlock(void* p, size_t n);

// Allocates large request bodies from the system rather than the general
// allocator, which keeps the pages it frees for a while to reuse them: under
// a stream of uploads at their limit it kept several times the bodies' own
// bound resident. A body's memory is gone once it is freed.
template <typename T>
struct BodyAllocator {
  using value_type = T;
  BodyAllocator() = default;
  template <typename U>
  BodyAllocator(const BodyAllocator<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kSystemBlockBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(TakeSystemBlock(bytes));
  }
  void deallocate(T* p, size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kSystemBlockBytes) return std::allocator<T>().deallocate(p, n);
    GiveSystemBlock(p, bytes);
  }
  friend bool operator==(const BodyAllocator&, const BodyAllocator&) { return true; }
};

using BodyBytes = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

}  // namespace steerd::http
