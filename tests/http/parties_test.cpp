// What one party may hold of the handlers, whatever it sends or reads: a
// tenant or a sender at most its bound, requests without a credential
// within their room, operators a part nobody else takes; and a client that
// takes an answer slower than the floor is let go, its handler with it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/held_handlers.h"
#include "http/running.h"
#include "http/server.h"
#include "http/who_sent.h"
#include "support/api/raw_client.h"

namespace steerd::http {
namespace {

using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using steerd::testing::RoundTrip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request to a handler that holds, with the header lines given.
std::string Held(std::vector<std::string> fields) {
  return MakeRequest("GET", "/hold", std::move(fields));
}

// Sixteen handlers divided among the parties WhoSent names, a request
// waiting as long for one.
ServerOptions SixteenHandlers(std::chrono::milliseconds wait) {
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.workers = 16;
  opts.handler_wait_timeout = wait;
  return opts;
}

// Sixteen handlers: a tenant, and a sender without a credential, hold two
// at most, whatever else is free; requests without a credential four in
// all; operators take whatever is left, the part kept for them included.
// Those past their bound wait for a handler and run once released.
TEST(HttpPartiesTest, EachPartyHoldsItsBoundOfTheHandlers) {
  HeldHandlers s(SixteenHandlers(30s));
  std::vector<std::future<HeldHandlers::Answer>> asked;
  for (int i = 0; i < 6; ++i) asked.push_back(s.Send(Held({"X-Who: tenant-a"})));
  EXPECT_EQ(s.Reached("tenant-a", 2), 2);
  for (int i = 0; i < 2; ++i) asked.push_back(s.Send(Held({"X-Who: tenant-b"})));
  EXPECT_EQ(s.Reached("tenant-b", 2), 2);
  // Strangers, their requests left to the handler to refuse, from three
  // addresses: two each, four in all.
  for (auto [source, reaching] : {std::pair{"127.0.0.2", 2}, {"127.0.0.3", 2}, {"127.0.0.4", 0}}) {
    for (int i = 0; i < 3; ++i) asked.push_back(s.Send(Held({}), source));
    EXPECT_EQ(s.Reached(source, reaching), reaching) << source;
  }
  // Operators: what is left, eight.
  for (int i = 0; i < 10; ++i) asked.push_back(s.Send(Held({"X-Who: operator"})));
  EXPECT_EQ(s.Reached("operator", 8), 8);
  for (auto& a : asked) EXPECT_NE(a.wait_for(0s), std::future_status::ready);

  s.Release();
  for (auto& a : asked) EXPECT_EQ(a.get().body, "done");
  EXPECT_EQ(s.Reached("tenant-a", 6), 6);
}

// While one tenant holds all it may, the part kept for operators and what
// other tenants may take stay theirs: none of theirs waits.
TEST(HttpPartiesTest, ATenantAtItsBoundKeepsNoOneElseWaiting) {
  HeldHandlers s(SixteenHandlers(1s));
  std::vector<std::future<HeldHandlers::Answer>> held;
  for (int i = 0; i < 12; ++i) held.push_back(s.Send(Held({"X-Who: tenant-a"})));
  ASSERT_EQ(s.Reached("tenant-a", 2), 2);
  std::vector<std::future<HeldHandlers::Answer>> others;
  for (int i = 0; i < 2; ++i) others.push_back(s.Send(Held({"X-Who: tenant-b"})));
  for (int i = 0; i < 8; ++i) others.push_back(s.Send(Held({"X-Who: operator"})));
  EXPECT_EQ(s.Reached("operator", 8), 8);
  EXPECT_EQ(s.Reached("tenant-b", 2), 2);
  // The tenant's requests past its bound waited their handler wait out.
  int refused = 0;
  const auto until = Clock::now() + 4s;
  for (auto& h : held) {
    if (h.wait_until(until) != std::future_status::ready) continue;
    auto r = h.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.retry_after, "5");
    ++refused;
  }
  EXPECT_EQ(refused, 10);
  s.Release();
  for (auto& h : held) {
    if (h.valid()) {
      EXPECT_EQ(h.get().body, "done");
    }
  }
}

// A request waiting for its party's turn whose client hangs up leaves the
// queue at once, its handler never run; and a party has its bound of
// requests waiting: one past it is refused with 503 at once.
TEST(HttpPartiesTest, WaitersAreBoundedPerPartyAndLeaveOnHangUp) {
  ServerOptions opts = SixteenHandlers(30s);
  opts.max_waiting_requests_per_party = 2;
  HeldHandlers s(opts);
  std::vector<std::future<HeldHandlers::Answer>> asked;
  for (int i = 0; i < 2; ++i) asked.push_back(s.Send(Held({"X-Who: tenant-a"})));
  ASSERT_EQ(s.Reached("tenant-a", 2), 2);
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(s.address()));
    ASSERT_TRUE(waiting.back()->Send(Held({"X-Who: tenant-a"})));
  }
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  RawResponse refused = RoundTrip(s.address(), Held({"X-Who: tenant-a"}));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "30");
  EXPECT_LT(Clock::now() - start, 2s);
  // Another party's request still waits for its turn.
  asked.push_back(s.Send(Held({"X-Who: tenant-b"})));
  EXPECT_EQ(s.Reached("tenant-b", 1), 1);

  // The waiting ones hang up: two more of the party's wait in their place.
  waiting.clear();
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 2; ++i) asked.push_back(s.Send(Held({"X-Who: tenant-a"})));
  std::this_thread::sleep_for(500ms);
  for (auto& a : asked) EXPECT_NE(a.wait_for(0s), std::future_status::ready);
  s.Release();
  for (auto& a : asked) EXPECT_EQ(a.get().body, "done");
  EXPECT_EQ(s.Reached("tenant-a", 4), 4);
}

// Readiness: a party waiting only for what it holds itself never makes the
// server unready, whatever its backlog; one under its bound that waits over
// a second for its turn does, until it is served.
TEST(HttpPartiesTest, ReadinessCountsWhoWaitsForItsTurn) {
  ServerOptions opts = SixteenHandlers(30s);
  opts.load = std::make_shared<HandlerLoad>();
  HeldHandlers s(opts);
  std::vector<std::future<HeldHandlers::Answer>> asked;
  for (int i = 0; i < 10; ++i) asked.push_back(s.Send(Held({"X-Who: tenant-a"})));
  ASSERT_EQ(s.Reached("tenant-a", 2), 2);
  std::this_thread::sleep_for(HandlerLoad::kStallAfter + 200ms);
  EXPECT_EQ(opts.load->Stalled(), std::nullopt);

  // Three more tenants fill the tenants' room; a fifth waits for its turn.
  for (const char* who : {"tenant-b", "tenant-c", "tenant-d"}) {
    for (int i = 0; i < 2; ++i) asked.push_back(s.Send(Held({std::string("X-Who: ") + who})));
    ASSERT_EQ(s.Reached(who, 2), 2);
  }
  asked.push_back(s.Send(Held({"X-Who: tenant-e"})));
  std::this_thread::sleep_for(HandlerLoad::kStallAfter + 200ms);
  auto stalled = opts.load->Stalled();
  ASSERT_TRUE(stalled);
  EXPECT_NE(stalled->find("a request has waited"), std::string::npos) << *stalled;
  s.Release();
  for (auto& a : asked) EXPECT_EQ(a.get().body, "done");
  EXPECT_EQ(opts.load->Stalled(), std::nullopt);
}

// A client that takes what waits for it slower than the floor is closed
// within a period or two of the socket's buffers filling, and the handler
// writing to it is let go; one that keeps to the floor goes on.
TEST(HttpPartiesTest, AReaderSlowerThanTheFloorIsClosedAndItsHandlerLetGo) {
  constexpr size_t kAnswer = 256 << 20;
  ServerOptions opts;
  opts.answer_floor_bytes = 64 << 10;
  opts.answer_floor_period = 2s;
  std::atomic<int> let_go{0};
  std::atomic<int> served{0};
  Running s(
      [&](ResponseWriter& w, Request&) {
        const std::string piece(64 << 10, 'z');
        for (size_t sent = 0; sent < kAnswer; sent += piece.size()) {
          if (!w.Write(piece)) {
            ++let_go;
            return;
          }
        }
        ++served;
      },
      opts);
  RawConnection idle(s.address), steady(s.address);
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/a")));
  ASSERT_TRUE(steady.Send(MakeRequest("GET", "/b")));
  // The steady reader takes 256 KiB every quarter second, sixteen times
  // the floor, for four periods.
  long steady_got = 0;
  bool steady_cut = false;
  for (const auto begin = Clock::now(); Clock::now() - begin < 8s;) {
    for (long want = 256 << 10; want > 0;) {
      long n = steady.Drop(static_cast<size_t>(want), 250);
      if (n < 0) steady_cut = true;
      if (n <= 0) break;
      want -= n;
      steady_got += n;
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(let_go, 1);
  EXPECT_EQ(served, 0);
  EXPECT_FALSE(steady_cut);
  EXPECT_GT(steady_got, 4 << 20);
  // The idle one got what the buffers held, then its end.
  long idle_got = 0, n = 0;
  while ((n = idle.Drop(1 << 20, 2000)) > 0) idle_got += n;
  EXPECT_EQ(n, -1);
  EXPECT_LT(idle_got, static_cast<long>(kAnswer));
}

}  // namespace
}  // namespace steerd::http
