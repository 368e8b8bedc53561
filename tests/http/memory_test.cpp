// Large answers in flight at once: memory follows what is in flight and goes
// back once they are sent. A binary of its own, as the allocator setting is
// process-wide; linked with the daemon's allocator.
#include "core/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "http/running.h"
#include "support/api/raw_client.h"

namespace steerd::http {
namespace {

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(HttpMemoryTest, LargeAnswersGiveTheirMemoryBackOnceSent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine by design";
#endif
  ReturnLargeBlocksWhenFreed();
  constexpr size_t kAnswer = 13 << 20;
  constexpr int kClients = 32;
  Running s([](ResponseWriter& w, Request&) {
    // Built the way encoded lists are: grown in one string, then handed over.
    std::string body;
    for (size_t i = 0; body.size() < kAnswer; ++i) body += "{\"item\":" + std::to_string(i) + "},";
    w.Header().Set("Content-Type", "application/json");
    (void)w.WriteOwned(std::move(body));
  });
  size_t before = ResidentBytes();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<size_t>> calls;
    for (int i = 0; i < kClients; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        return steerd::testing::RoundTrip(s.address, steerd::testing::MakeRequest("GET", "/list"))
            .body.size();
      }));
    }
    for (auto& c : calls) EXPECT_GE(c.get(), kAnswer);
  }
  // The clients' copies are gone too; what is left is what the process keeps.
  // The C library's allocator gives large blocks back as they are freed,
  // jemalloc's thread a second after.
  size_t after = ResidentBytes();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (after >= before + (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentBytes();
  }
  EXPECT_LT(after, before + (64u << 20))
      << "resident before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace steerd::http
