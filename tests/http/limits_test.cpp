// The server's bounds on what clients make it hold: request bodies (each by
// its plan, and all of them together), the wait for a handler, the handlers
// long-running requests take, and answers waiting for slow readers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/running.h"
#include "http/server.h"
#include "support/api/raw_client.h"

namespace steerd::http {
namespace {

using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using steerd::testing::RoundTrip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the whole body and answers how much of it arrived, or 413 with what
// was read before the limit.
class Counting {
 public:
  void operator()(ResponseWriter& w, Request& r) {
    ++calls;
    uint64_t n = 0;
    char buf[8192];
    for (;;) {
      auto got = r.body->Read(buf, sizeof buf);
      if (!got) {
        read_before_failure = n;
        w.WriteHeader(IsBodyTooLarge(got.error()) ? 413 : 400);
        (void)w.Write(got.error().Message());
        return;
      }
      if (*got == 0) break;
      n += *got;
    }
    (void)w.Write("read " + std::to_string(n));
  }
  std::atomic<int> calls{0};
  std::atomic<uint64_t> read_before_failure{0};
};

std::string Header(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(framing) + "\r\n";
}

std::string Chunked(size_t total) {
  std::string out;
  for (size_t sent = 0; sent < total; sent += 50) {
    out += "32\r\n" + std::string(50, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpLimitsTest, ABodyPastItsPlanIsNeverReadAndItsRefusalReachesTheClient) {
  auto counting = std::make_shared<Counting>();
  ServerOptions opts;
  opts.body_plan = [](const Request&) { return BodyPlan{100}; };
  Running s([counting](ResponseWriter& w, Request& r) { (*counting)(w, r); }, opts);

  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent after the answer was read, if at all
    int status;
  } cases[] = {
      {"exactly the limit", Header("/a", "Content-Length: 100\r\n") + std::string(100, 'x'), "",
       200},
      // The answer comes though no byte of the body was sent.
      {"declared past the limit", Header("/a", "Content-Length: 33554432\r\n"), "", 413},
      {"chunked past the limit", Header("/a", "Transfer-Encoding: chunked\r\n") + Chunked(200), "",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.address);
    ASSERT_TRUE(conn.Send(c.head));
    RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 413) {
      EXPECT_EQ(counting->read_before_failure, 0u);
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(conn.PeerClosed());
    }
  }

  // A client that sends its whole body without waiting still reads the
  // refusal: the server reads on and drops the rest before it closes.
  RawConnection eager(s.address);
  std::string body(8 << 20, 'b');
  auto sending = std::async(std::launch::async, [&] {
    return eager.Send(Header("/a", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                      body);
  });
  RawResponse r;
  ASSERT_TRUE(eager.ReadResponse(&r));
  EXPECT_EQ(r.status, 413);
  sending.wait();
}

TEST(HttpLimitsTest, BodiesInMemoryShareOneBoundAndWaitForRoomOrGet503) {
  auto counting = std::make_shared<Counting>();
  ServerOptions opts;
  opts.max_buffered_body_bytes = 1000;
  opts.body_wait_timeout = 400ms;
  Running s([counting](ResponseWriter& w, Request& r) { (*counting)(w, r); }, opts);
  const std::string head = Header("/a", "Content-Length: 800\r\n");

  // A body still arriving holds its room; another must wait for it.
  auto holder = std::make_unique<RawConnection>(s.address);
  ASSERT_TRUE(holder->Send(head + std::string(10, 'x')));
  std::this_thread::sleep_for(100ms);
  auto waiting = std::async(std::launch::async,
                            [&] { return RoundTrip(s.address, head + std::string(800, 'y')); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(holder->Send(std::string(790, 'x')));
  RawResponse held;
  ASSERT_TRUE(holder->ReadResponse(&held));
  EXPECT_EQ(held.body, "read 800");
  EXPECT_EQ(waiting.get().body, "read 800");

  // Room that does not come in time: refused, and no handler ran.
  ASSERT_TRUE(holder->Send(head + std::string(10, 'x')));
  std::this_thread::sleep_for(100ms);
  int before = counting->calls;
  auto start = Clock::now();
  RawConnection refused(s.address);
  ASSERT_TRUE(refused.Send(head + std::string(800, 'z')));
  RawResponse r;
  ASSERT_TRUE(refused.ReadResponse(&r));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(counting->calls, before);

  // The room of a client that goes away comes back at once.
  holder.reset();
  std::this_thread::sleep_for(100ms);
  start = Clock::now();
  EXPECT_EQ(RoundTrip(s.address, head + std::string(800, 'w')).body, "read 800");
  EXPECT_LT(Clock::now() - start, 300ms);
}

TEST(HttpLimitsTest, ARequestThatFindsNoHandlerInTimeGets503AndTheLoadTellsTheStall) {
  ServerOptions opts;
  opts.workers = 1;
  opts.handler_wait_timeout = 300ms;
  opts.load = std::make_shared<HandlerLoad>();
  opts.direct = [](const Request& r) { return r.path == "/livez"; };
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::promise<void> holding;
  std::atomic<int> ran{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          holding.set_value();
          release.wait();
        } else if (r.path != "/livez") {
          ++ran;
        }
        (void)w.Write("ok");
      },
      opts);
  auto held = std::async(std::launch::async,
                         [&] { return RoundTrip(s.address, MakeRequest("GET", "/hold")); });
  holding.get_future().wait();
  EXPECT_FALSE(opts.load->Stalled(100ms));

  auto start = Clock::now();
  RawResponse r = RoundTrip(s.address, MakeRequest("GET", "/op"));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(ran, 0);
  auto stall = opts.load->Stalled(100ms);
  ASSERT_TRUE(stall);
  EXPECT_NE(stall->find("every handler (1) has been busy"), std::string::npos) << *stall;
  EXPECT_EQ(RoundTrip(s.address, MakeRequest("GET", "/livez")).status, 200);

  release_promise.set_value();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(RoundTrip(s.address, MakeRequest("GET", "/op")).status, 200);
  EXPECT_FALSE(opts.load->Stalled(100ms));
}

// A server whose requests to /long are planned as long-running, a quarter
// of its handlers their share, and one of them may wait its turn.
ServerOptions WithLongRequests(int workers, std::chrono::milliseconds turn_timeout) {
  ServerOptions opts;
  opts.workers = workers;
  opts.max_waiting_long_requests = 1;
  opts.long_turn_timeout = turn_timeout;
  opts.body_plan = [](const Request& r) {
    return BodyPlan{.max_bytes = 1 << 10, .long_running = r.path == "/long"};
  };
  return opts;
}

// Long-running requests hold only a share of the handlers: those past it
// wait for one to end without a handler, and those past the waiting ones are
// refused at once.
TEST(HttpLimitsTest, LongRunningRequestsHoldAShareOfTheHandlersAndOnesPastItWaitOrGet503AtOnce) {
  ServerOptions opts = WithLongRequests(8, 1500ms);  // a share of two
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> holding{0};
  std::atomic<int> ran{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/long") {
          ++ran;
          if (++holding <= 2) release.wait();
        }
        auto body = ReadAll(*r.body, 1 << 10);
        (void)w.Write(body ? "read " + std::to_string(body->size()) : "unread");
      },
      opts);
  auto ask = [&](std::string request) {
    return std::async(std::launch::async, [&, request] { return RoundTrip(s.address, request); });
  };
  std::vector<std::future<RawResponse>> held;
  for (int i = 0; i < 2; ++i) held.push_back(ask(MakeRequest("GET", "/long")));
  auto until = Clock::now() + 5s;
  while (holding < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding, 2);

  // One past the share waits its turn; one past that, with a body or
  // without, is refused at once.
  auto queued = ask(MakeRequest("POST", "/long", {}, "{}"));
  std::this_thread::sleep_for(200ms);
  for (const std::string& request :
       {MakeRequest("GET", "/long"), MakeRequest("POST", "/long", {}, "{}")}) {
    auto start = Clock::now();
    RawResponse r = RoundTrip(s.address, request);
    EXPECT_EQ(r.status, 503) << request;
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_LT(Clock::now() - start, 1s);
  }
  // The other handlers serve everything else meanwhile.
  std::vector<std::future<RawResponse>> others;
  for (int i = 0; i < 6; ++i) others.push_back(ask(MakeRequest("POST", "/short", {}, "{}")));
  for (auto& o : others) EXPECT_EQ(o.get().body, "read 2");
  EXPECT_EQ(ran, 2);

  // The waiting one ran once a long one ended, and its place is free again.
  release_promise.set_value();
  for (auto& h : held) EXPECT_EQ(h.get().body, "read 0");
  EXPECT_EQ(queued.get().body, "read 2");
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(RoundTrip(s.address, MakeRequest("POST", "/long", {}, "{}")).body, "read 2");
}

TEST(HttpLimitsTest, ALongRunningRequestThatWaitsPastItsBoundOrWhoseClientLeftGivesItsPlaceUp) {
  ServerOptions opts = WithLongRequests(4, 1s);  // a share of one
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> ran{0};
  Running s(
      [&](ResponseWriter& w, Request&) {
        if (++ran == 1) release.wait();
        (void)w.Write("done");
      },
      opts);
  auto held = std::async(std::launch::async,
                         [&] { return RoundTrip(s.address, MakeRequest("GET", "/long")); });
  auto until = Clock::now() + 5s;
  while (ran < 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ran, 1);

  // A client that hangs up while queued leaves the place to the next.
  {
    RawConnection gone(s.address);
    gone.Send(MakeRequest("GET", "/long"));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  RawResponse late = RoundTrip(s.address, MakeRequest("GET", "/long"));
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.Header("Retry-After"), "5");
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(ran, 1);

  release_promise.set_value();
  EXPECT_EQ(held.get().body, "done");
  EXPECT_EQ(RoundTrip(s.address, MakeRequest("GET", "/long")).body, "done");
  EXPECT_EQ(ran, 2);
}

TEST(HttpLimitsTest, AStreamedBodyReachesItsHandlerAsItArrivesWithinItsLimit) {
  ServerOptions opts;
  // Far less room than the body: a streamed body is never held whole.
  opts.max_buffered_body_bytes = 1024;
  opts.body_plan = [](const Request& r) {
    return BodyPlan{4 << 20, /*streamed=*/r.path != "/buffered"};
  };
  std::promise<void> first_bytes;
  std::atomic<bool> signalled{false};
  auto counting = std::make_shared<Counting>();
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/refuse") {
          w.WriteHeader(401);
          return;
        }
        if (r.path == "/up") {
          char c;
          auto got = r.body->Read(&c, 1);
          if (!got || *got != 1) return w.WriteHeader(500);
          if (!signalled.exchange(true)) first_bytes.set_value();
          auto rest = ReadAll(*r.body, 8 << 20);
          if (!rest) return w.WriteHeader(IsBodyTooLarge(rest.error()) ? 413 : 400);
          (void)w.Write("read " + std::to_string(1 + rest->size()));
          return;
        }
        (*counting)(w, r);
      },
      opts);

  // The handler has the first bytes while most of the body is still to come.
  RawConnection up(s.address);
  const size_t total = 3 << 20;
  ASSERT_TRUE(up.Send(Header("/up", "Content-Length: " + std::to_string(total) + "\r\n") +
                      std::string(1000, 'a')));
  ASSERT_EQ(first_bytes.get_future().wait_for(3s), std::future_status::ready);
  ASSERT_TRUE(up.Send(std::string(total - 1000, 'a')));
  RawResponse r;
  ASSERT_TRUE(up.ReadResponse(&r));
  EXPECT_EQ(r.body, "read " + std::to_string(total));
  // The connection stays usable once the body was read to its end.
  ASSERT_TRUE(up.Send(MakeRequest("POST", "/count", {}, "abc")));
  ASSERT_TRUE(up.ReadResponse(&r));
  EXPECT_EQ(r.body, "read 3");

  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"declared past the limit", Header("/count", "Content-Length: 5000000\r\n"), 413},
      {"chunked past the limit",
       Header("/count", "Transfer-Encoding: chunked\r\n") + Chunked((4 << 20) + 100), 413},
      // A streamed body is never bounded by the room for buffered ones.
      {"larger than the room",
       Header("/count", "Content-Length: 2048\r\n") + std::string(2048, 'r'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(s.address, c.request).status, c.status);
  }

  // A client that waits for 100 Continue hears it only once the handler
  // reads; a handler that refuses first answers without it.
  RawConnection refused(s.address);
  ASSERT_TRUE(
      refused.Send(Header("/refuse", "Content-Length: 100000\r\nExpect: 100-continue\r\n")));
  ASSERT_TRUE(refused.ReadResponse(&r));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.interim, 0);
  RawConnection waits(s.address);
  ASSERT_TRUE(waits.Send(Header("/count", "Content-Length: 3\r\nExpect: 100-continue\r\n")));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(waits.Send("xyz"));
  ASSERT_TRUE(waits.ReadResponse(&r));
  EXPECT_EQ(r.interim, 100);
  EXPECT_EQ(r.body, "read 3");
}

TEST(HttpLimitsTest, AnswersHeldForSlowReadersStayWithinTheirBound) {
  ServerOptions opts;
  // Twice what loopback socket buffers take in, and more than one answer
  // left unsent, less than two.
  constexpr size_t kAnswer = 24 << 20;
  opts.max_held_answer_bytes = 30 << 20;
  opts.answer_wait_timeout = 300ms;
  std::atomic<int> handed_over{0};
  Running s(
      [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.WriteOwned(std::string(kAnswer, 'z'));
        ++handed_over;
      },
      opts);
  // A reader that takes nothing: its answer waits in the server. Its
  // handler has handed it over before the next request comes, however slow
  // the machine, or the next one would find the room still free.
  RawConnection slow(s.address);
  ASSERT_TRUE(slow.Send(MakeRequest("GET", "/list")));
  for (auto until = std::chrono::steady_clock::now() + 30s;
       handed_over == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(handed_over, 1);

  RawConnection second(s.address);
  ASSERT_TRUE(second.Send(MakeRequest("GET", "/list")));
  RawResponse r;
  ASSERT_TRUE(second.ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");

  // Once the slow reader took its answer, the next one is held again.
  ASSERT_TRUE(slow.ReadResponse(&r));
  EXPECT_EQ(r.body.size(), kAnswer);
  ASSERT_TRUE(RoundTrip(s.address, MakeRequest("GET", "/list")).body.size() == kAnswer);
}

}  // namespace
}  // namespace steerd::http
