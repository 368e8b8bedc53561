// What a hostile or clumsy client sends: fields of any size, slow bodies,
// slow readers, framing that two parties could read two ways.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "http/request_reader.h"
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

void EchoAll(ResponseWriter& w, Request& r) {
  auto body = ReadAll(*r.body, 1 << 20);
  (void)w.Write(r.method + " " + r.path + " body=" + (body ? *body : body.error().Message()));
}

TEST(HttpHostileTest, LongFieldsAnywhereInTheHeaderNeverEndTheServer) {
  ServerOptions opts;
  opts.max_header_bytes = 128 << 10;
  Running s(EchoAll, opts);
  std::string big(70'000, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"long value", MakeRequest("GET", "/v", {"X-Long: " + big}), 200},
      {"long name", MakeRequest("GET", "/n", {"X-" + big + ": v"}), 200},
      // A trailer section is held to the bound of a framing line, far below
      // the header's.
      {"long trailer",
       "POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " +
           big + "\r\n\r\n",
       400},
      {"past the header limit", MakeRequest("GET", "/h", {"X-Long: " + std::string(2 << 20, 'b')}),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(s.address, c.request).status, c.status);
    // Still serving.
    EXPECT_EQ(RoundTrip(s.address, MakeRequest("GET", "/after")).status, 200);
  }
  auto r = RoundTrip(s.address, MakeRequest("GET", "/v", {"X-Long: " + big}));
  EXPECT_EQ(r.body, "GET /v body=");
}

// The header limit is what the API needs, tens of KiB: a header past it is
// refused with 431 however slowly it comes, and nothing of it is kept.
TEST(HttpHostileTest, HeadersPastWhatTheApiNeedsAreRefused) {
  Running s(EchoAll);
  struct Case {
    size_t field;
    int status;
  } cases[] = {{4 << 10, 200}, {16 << 10, 200}, {40 << 10, 431}, {1 << 20, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    RawConnection conn(s.address);
    const std::string request = MakeRequest("GET", "/h", {"X-Long: " + std::string(c.field, 'h')});
    // In pieces, as a client that holds its header open sends it.
    for (size_t at = 0; at < request.size(); at += 8192) {
      if (!conn.Send(request.substr(at, 8192))) break;
    }
    RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r));
    EXPECT_EQ(r.status, c.status);
  }
}

// A chunk-size line, its extensions or a trailer section that never ends is
// refused with 400 once it passes a few KiB, with or without a body planner
// (the metrics listener has none), and is never held past that bound. A body
// sent to an operation that takes none is not read at all.
TEST(HttpHostileTest, FramingThatNeverEndsIsRefusedAndNeverHeld) {
  std::atomic<int> after{0};
  auto handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/after") ++after;
    EchoAll(w, r);
  };
  ServerOptions planned;
  planned.body_plan = [](const Request& r) { return BodyPlan{r.path == "/livez" ? 0u : 1u << 20}; };
  Running plain(handler);
  Running with_plan(handler, planned);
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string endless;  // repeated for as long as the server reads
  } cases[] = {
      {"chunk extension", "1;a=", "a"},
      {"chunk size of zeros", "", "0"},
      {"trailer field", "1\r\nx\r\n0\r\nX-T: ", "a"},
      {"trailer fields", "1\r\nx\r\n0\r\n", "X-T: a\r\n"},
  };
  for (Running* s : {&plain, &with_plan}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawConnection conn(s->address);
      ASSERT_TRUE(conn.Send(head + c.start));
      std::string piece;
      while (piece.size() < 16 << 10) piece += c.endless;
      uint64_t most = 0;
      for (int i = 0; i < 64 && conn.Send(piece); ++i) {
        most = std::max(most, s->server.HeldBytes());
      }
      RawResponse r;
      ASSERT_TRUE(conn.ReadResponse(&r));
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(conn.PeerClosed(5000));
      // A read buffer and a read ahead, not the megabyte sent.
      EXPECT_LT(most, 256u << 10);
    }
  }

  // Not read past its header: the next request behind it is never seen.
  RawConnection conn(with_plan.address);
  ASSERT_TRUE(
      conn.Send("POST /livez HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n" +
                MakeRequest("GET", "/after")));
  RawResponse r;
  ASSERT_TRUE(conn.ReadResponse(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /livez body=" + std::string(kBodyTooLarge));
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(conn.PeerClosed());
  EXPECT_EQ(after, 0);
}

TEST(HttpHostileTest, AmbiguousFramingAndMissingHostAreRefused) {
  std::atomic<int> smuggled{0};
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/smuggled") ++smuggled;
    EchoAll(w, r);
  });
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"last coding not chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 400},
      {"chunked then another coding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next, 400},
      {"chunked with a length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n" +
           next,
       400},
      {"length with an unknown coding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc" +
           next,
       400},
      {"a coding we cannot decode",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked"
       "\r\n\r\n0\r\n\r\n" +
           next,
       501},
      {"no host", "GET / HTTP/1.1\r\n\r\n" + next, 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.address);
    ASSERT_TRUE(conn.Send(c.request));
    RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(conn.PeerClosed());
  }
  EXPECT_EQ(smuggled, 0);
  // An HTTP/1.0 request needs no host.
  EXPECT_EQ(RoundTrip(s.address, "GET /old HTTP/1.0\r\n\r\n").status, 200);
}

TEST(HttpHostileTest, ABodyMustArriveWithinOneDeadlineHoweverItTrickles) {
  ServerOptions opts;
  opts.body_read_timeout = 300ms;
  std::atomic<bool> handled{false};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        handled = true;
        EchoAll(w, r);
      },
      opts);
  RawConnection c(s.address);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    std::this_thread::sleep_for(50ms);
    closed = !c.Send("x");
  }
  closed = closed || c.PeerClosed(500);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(handled);
}

// A server with few workers and many slow clients: the probe and the
// operations still answer.
TEST(HttpHostileTest, SlowClientsHoldNoWorkerAndTheProbeNeverWaits) {
  ServerOptions opts;
  opts.workers = 4;
  opts.direct = [](const Request& r) { return r.path == "/livez"; };
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> holding{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          release.wait();
        } else if (r.path == "/big") {
          // Past what loopback socket buffers can take in.
          (void)w.WriteOwned(std::string(24 << 20, 'z'));
        } else {
          EchoAll(w, r);
        }
      },
      opts);

  std::vector<std::unique_ptr<RawConnection>> slow;
  ASSERT_LT(1000 * 10000, opts.max_buffered_body_bytes);
  for (int i = 0; i < 1000; ++i) {
    // A stalled upload: the header and a little of a body that never ends.
    // Together they declare less than the server's room for bodies, so what
    // is measured is the workers, not the queue for that room (where a
    // later request would wait behind the uploads that do not fit).
    auto c = std::make_unique<RawConnection>(s.address);
    ASSERT_TRUE(c->Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\nabc"));
    slow.push_back(std::move(c));
  }
  for (int i = 0; i < 2 * opts.workers; ++i) {
    // A slow reader: asks for an answer larger than the socket buffers and
    // never reads it.
    auto c = std::make_unique<RawConnection>(s.address);
    ASSERT_TRUE(c->Send(MakeRequest("GET", "/big")));
    slow.push_back(std::move(c));
  }
  auto probe = [&] {
    auto start = std::chrono::steady_clock::now();
    auto r = RoundTrip(s.address, MakeRequest("GET", "/livez"));
    EXPECT_EQ(r.status, 200);
    return std::chrono::steady_clock::now() - start;
  };
  // Generous bound: a blocked probe waits for seconds, not milliseconds.
  EXPECT_LT(probe(), 2s);
  EXPECT_EQ(RoundTrip(s.address, MakeRequest("POST", "/op", {}, "x")).body, "POST /op body=x");

  // Every worker held by a handler: the probe still answers.
  std::vector<std::future<RawResponse>> held;
  for (int i = 0; i < opts.workers; ++i) {
    held.push_back(std::async(std::launch::async,
                              [&] { return RoundTrip(s.address, MakeRequest("GET", "/hold")); }));
  }
  for (int i = 0; i < 500 && holding < opts.workers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding, opts.workers);
  EXPECT_LT(probe(), 2s);
  release_promise.set_value();
  for (auto& h : held) EXPECT_EQ(h.get().status, 200);
}

TEST(HttpHostileTest, ShutdownDoesNotWaitForBodiesThatNeverCome) {
  Running s(EchoAll);
  RawConnection stalled(s.address);
  ASSERT_TRUE(stalled.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  std::this_thread::sleep_for(100ms);
  auto st = s.server.Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(stalled.PeerClosed());
}

TEST(HttpHostileTest, ClientHangingUpAfterItsBodyCancelsTheHandler) {
  std::promise<bool> cancelled;
  std::atomic<bool> once{false};
  Running s([&](ResponseWriter&, Request& r) {
    (void)ReadAll(*r.body, 1 << 20);
    bool done = !r.context.SleepFor(5s);
    if (!once.exchange(true)) cancelled.set_value(done);
  });
  {
    RawConnection c(s.address);
    ASSERT_TRUE(c.Send(MakeRequest("POST", "/slow", {}, "payload")));
    std::this_thread::sleep_for(100ms);
  }
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpRequestReaderTest, ReadsAsTheServerDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> targets;  // of the requests read, "!NNN" for a refusal
  } cases[] = {
      {"two pipelined",
       MakeRequest("POST", "/a", {}, "xy") + MakeRequest("GET", "/b"),
       {"/a", "/b"}},
      {"incomplete last", MakeRequest("GET", "/a") + "GET /b HTTP/1.1\r\nHost:", {"/a"}},
      {"smuggled body",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" +
           MakeRequest("GET", "/smuggled"),
       {"!400"}},
      {"header too large", MakeRequest("GET", "/h", {"X: " + std::string(5000, 'a')}), {"!431"}},
      {"body past the limit", MakeRequest("POST", "/big", {}, std::string(100, 'b')), {"/big"}},
      {"long chunk extension",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
           std::string(10'000, 'e') + "\r\nx\r\n0\r\n\r\n",
       {"!400"}},
      {"long trailer",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(10'000, 't') + "\r\n\r\n",
       {"!400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRequests(c.bytes, 4096, 50);
    std::vector<std::string> targets;
    for (const auto& r : got) {
      targets.push_back(r.refuse ? "!" + std::to_string(r.refuse) : r.target);
    }
    EXPECT_EQ(targets, c.targets);
  }
  auto two = ReadRequests(MakeRequest("POST", "/a", {"X-Thing: v"}, "xy"), 4096, 50);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].body, "xy");
  EXPECT_EQ(two[0].headers.Get("x-thing"), "v");
  EXPECT_TRUE(
      ReadRequests(MakeRequest("POST", "/big", {}, std::string(100, 'b')), 4096, 50)[0].over_limit);
}

}  // namespace
}  // namespace steerd::http
