// Large answers in flight at once, and large bodies arriving at once: memory
// follows what is in flight and goes back once it is done with. A binary of its own, as the
// allocator setting is process-wide; linked with the daemon's allocator.
#include "core/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  // What is measured is memory, not the refusal of a request that finds no
  // handler or no room for its answer: on a loaded machine the clients may
  // take longer than the default waits to read what others hold, and every
  // answer must be built here, its client waiting as long for it.
  ServerOptions opts;
  opts.answer_wait_timeout = std::chrono::seconds(60);
  opts.handler_wait_timeout = std::chrono::seconds(60);
  Running s(
      [](ResponseWriter& w, Request&) {
        // Built the way encoded lists are: grown in one string, then handed over.
        std::string body;
        for (size_t i = 0; body.size() < kAnswer; ++i)
          body += "{\"item\":" + std::to_string(i) + "},";
        w.Header().Set("Content-Type", "application/json");
        (void)w.WriteOwned(std::move(body));
      },
      opts);
  size_t before = ResidentBytes();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<size_t>> calls;
    for (int i = 0; i < kClients; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        return steerd::testing::RoundTrip(s.address, steerd::testing::MakeRequest("GET", "/list"),
                                          std::chrono::seconds(60))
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

TEST(HttpMemoryTest, BodiesArrivingWithoutPauseStayNearTheirBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine by design";
#endif
  ReturnLargeBlocksWhenFreed();
  constexpr size_t kBody = 5 << 20;
  constexpr int kClients = 64;
  constexpr int kRounds = 8;
  ServerOptions opts;
  opts.body_plan = [](const Request&) { return BodyPlan{8 << 20}; };
  Running s(
      [](ResponseWriter& w, Request& r) {
        // Read in pieces, keeping none, as a form reader does.
        char piece[16384];
        size_t n = 0;
        for (;;) {
          auto got = r.body->Read(piece, sizeof piece);
          if (!got || *got == 0) break;
          n += *got;
        }
        (void)w.Write(std::to_string(n));
      },
      opts);
  const std::string request =
      steerd::testing::MakeRequest("POST", "/up", {}, std::string(kBody, 'b'));
  size_t before = ResidentBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int round = 0; round < kRounds; ++round) {
        ok += steerd::testing::RoundTrip(s.address, request).body == std::to_string(kBody);
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& c : clients) ok += c.get();
  done = true;
  watch.join();
  EXPECT_GT(ok, 0);
  // The bodies' bound, and what the server keeps of freed ones for the next:
  // not the allocator's store of every body freed in the last second.
  EXPECT_LT(peak.load(), before + opts.max_buffered_body_bytes + (48u << 20))
      << "resident before " << (before >> 20) << " MiB, at the peak " << (peak.load() >> 20)
      << " MiB";
}

}  // namespace
}  // namespace steerd::http
