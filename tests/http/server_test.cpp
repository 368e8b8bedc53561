/*
 * Exercises a server through real loopback sockets with hand-written request text, covering
 * parsing, framing, limits, deadlines, concurrency, shutdown and descriptor flags. A test starts a
 * server on a port the kernel picks, speaks to it over a connection it keeps or with a single
 * round trip, and compares the answer. Many use a handler that writes back what it was given, so
 * one string comparison checks the whole parse. Where handler and client must meet in a set order,
 * promises or short sleeps arrange it. State that handlers capture by reference is declared before
 * the server, so that it outlives it.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "http/running.h"
#include "support/api/raw_client.h"

namespace steerd::http {
namespace {

using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using steerd::testing::RoundTrip;
using namespace std::chrono_literals;

// Echoes what the handler saw, so the tests can check request parsing.
void Echo(ResponseWriter& w, Request& r) {
  // Reads up to 1 MiB. A smaller limit set on the body beforehand cuts in first, as in the body
  // limit test.
  auto body = ReadAll(*r.body, 1 << 20);
  w.Header().Set("Content-Type", "text/plain");
  if (!body) {
    w.WriteHeader(IsBodyTooLarge(body.error()) ? 413 : 400);
    (void)w.Write(body.error().Message());
    return;
  }
  (void)w.Write(r.method + " " + r.path + " ?" + r.raw_query +
                " x=" + std::string(r.headers.Get("x-thing")) + " body=" + *body);
}

// Six requests share one connection, so each answer must end exactly where the next begins; a
// stray or missing byte would spoil the one after it.
TEST(HttpServerTest, ServesRequestsOnOneKeptAliveConnection) {
  Running s(Echo);
  RawConnection c(s.address);
  ASSERT_TRUE(c.Ok());
  RawResponse r;
  for (int i = 0; i < 3; ++i) {
    // The escaped slash must reach the handler undecoded and the query as raw text, while the
    // header is found under a name in different case.
    ASSERT_TRUE(c.Send(MakeRequest("POST", "/a/b%2Fc?q=1&r", {"X-Thing: v"}, "hello")));
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST /a/b%2Fc ?q=1&r x=v body=hello");
    // The handler never sets a length, so this one comes from the server.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.Header("Date").empty());
  }
  // A chunked request body arrives whole.
  ASSERT_TRUE(
      c.Send("PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  // The chunks of 3 and 2 bytes join to the five of "abcde"; the zero chunk ends the body.
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.body, "PUT /c ? x= body=abcde");
  // HEAD gets the headers of the answer without its body.
  ASSERT_TRUE(c.Send(MakeRequest("HEAD", "/h")));
  // The reader has to know this answers a HEAD, since the length announces 18 bytes that never
  // follow.
  ASSERT_TRUE(c.ReadResponse(&r, /*head=*/true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "18");  // "HEAD /h ? x= body="
  // Had the HEAD answer carried its body after all, those bytes would be read as the start of this
  // one.
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/after-head")));
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.body, "GET /after-head ? x= body=");
}

// A line break in a header a handler sets never starts a header of its own.
TEST(HttpServerTest, LineBreaksInHeadersAreBlankedOut) {
  Running s([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Clean", "plain value");
    w.Header().Set("X-Broken", "a\r\nX-Injected: 1\nrest\r");
    (void)w.Write("ok");
  });
  RawConnection c(s.address);
  ASSERT_TRUE(c.Ok());
  RawResponse r;
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/")));
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.Header("X-Clean"), "plain value");
  // Each CR or LF becomes one space: two after the "a", one before "rest" and one at the end.
  EXPECT_EQ(r.Header("X-Broken"), "a  X-Injected: 1 rest ");
  EXPECT_EQ(r.Header("X-Injected"), "");
  EXPECT_EQ(r.body, "ok");
}

TEST(HttpServerTest, BodyLimitAllowsExactlyTheLimitAndClosesPastIt) {
  Running s([](ResponseWriter& w, Request& r) {
    // The limit has to be in place before Echo starts to read.
    r.body->SetLimit(10);
    Echo(w, r);
  });
  auto ok = RoundTrip(s.address, MakeRequest("POST", "/", {}, "0123456789"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "POST / ? x= body=0123456789");

  // Eleven bytes, one past the limit.
  RawConnection c(s.address);
  ASSERT_TRUE(c.Send(MakeRequest("POST", "/", {}, "0123456789A")));
  RawResponse r;
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, kBodyTooLarge);
  // A request whose body was not read to its end leaves the connection unfit for another, so the
  // answer announces the close and the server hangs up.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST(HttpServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  Running s(Echo);
  RawConnection c(s.address);
  ASSERT_TRUE(
      c.Send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The client sends the body only after the server read the header.
  RawResponse r;
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("abc"));
  // This has to be the final answer: an interim 100 Continue has no body and would fail the
  // comparison below.
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.body, "POST /up ? x= body=abc");
}

TEST(HttpServerTest, MalformedAndOversizedHeadersAreRefused) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  Running s(Echo, opts);
  // A field of about 4000 bytes against a bound of 1024 for the header.
  auto big = RoundTrip(s.address, MakeRequest("GET", "/", {"X-Big: " + std::string(4000, 'a')}));
  EXPECT_EQ(big.status, 431);
  // The third line has no colon, so it is no header field.
  auto bad = RoundTrip(s.address, "GET / HTTP/1.1\r\nHost: t\r\nBroken header\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
}

TEST(HttpServerTest, SlowHeaderIsCutOffAtTheTimeout) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  Running s(Echo, opts);
  RawConnection c(s.address);
  // The blank line that would end the header is never sent.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.PeerClosed(3000));
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds are loose on purpose: the server's clock may start a little before this one, and a
  // loaded machine may close late. The upper one stays below the 3 s the client waits.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2500ms);
}

// The header deadline starts anew with every request of a kept-alive
// connection: a busy connection outlives it many times over, an idle one is
// closed once it passes after the last answer.
TEST(HttpServerTest, HeaderDeadlineFollowsEachRequestOfAKeptAliveConnection) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  // Requests chosen here are answered on the loop, the others by a worker. The test alternates
  // between them, so both ways of answering must restart the deadline.
  opts.direct = [](const Request& r) { return r.path == "/direct"; };
  Running s(Echo, opts);
  RawConnection c(s.address);
  RawResponse r;
  for (int i = 0; i < 12; ++i) {
    // Twelve pauses of 100 ms come to 1.2 s, four times the timeout, though each gap alone stays
    // well under it.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send(MakeRequest("GET", i % 2 ? "/direct" : "/worker"))) << i;
    ASSERT_TRUE(c.ReadResponse(&r)) << i;
    EXPECT_EQ(r.status, 200) << i;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.PeerClosed(3000));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2500ms);
}

TEST(HttpServerTest, StreamsLargeAnswersChunkedAndAbortLeavesThemIncomplete) {
  Running s([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(50000, 'z');
    // 200000 bytes in four writes with no length set, so the answer goes out chunked.
    for (int i = 0; i < 4; ++i) (void)w.Write(piece);
    if (r.path == "/abort") w.Abort();
  });
  RawConnection c(s.address);
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/whole")));
  RawResponse r;
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), 200000u);

  ASSERT_TRUE(c.Send(MakeRequest("GET", "/abort")));
  ASSERT_TRUE(c.ReadResponse(&r));
  // The status had already gone out when the handler aborted; only the missing last chunk tells
  // the client that the answer is cut short.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(c.PeerClosed());
}

TEST(HttpServerTest, HandlersRunConcurrentlyOnWorkers) {
  std::promise<void> second_arrived;
  auto arrived = second_arrived.get_future().share();
  std::atomic<bool> first{true};
  Running s([&](ResponseWriter& w, Request&) {
    // Whichever request arrives first takes the waiting branch, so the test does not depend on the
    // order in which the two clients get through. With handlers run one at a time, the wait would
    // run out after 5 s and give a 500.
    if (first.exchange(false)) {
      // Blocks until another request runs beside it.
      if (arrived.wait_for(5s) != std::future_status::ready) w.WriteHeader(500);
    } else {
      // A promise can be set only once, which holds because exactly two requests are sent.
      second_arrived.set_value();
    }
  });
  auto a =
      std::async(std::launch::async, [&] { return RoundTrip(s.address, MakeRequest("GET", "/")); });
  std::this_thread::sleep_for(50ms);
  auto b = RoundTrip(s.address, MakeRequest("GET", "/"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(a.get().status, 200);
}

TEST(HttpServerTest, ListenReportsAnAddressInUse) {
  Running s(Echo);
  Server other(Echo);
  auto st = other.Listen(s.address);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + s.address + ": Address already in use");
  // An address without a port is refused.
  EXPECT_FALSE(other.Listen("127.0.0.1"));
}

TEST(HttpServerTest, ShutdownWaitsForRunningRequestsUntilTheDeadline) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  Running s([&](ResponseWriter& w, Request&) {
    started.set_value();
    released.wait_for(10s);
    (void)w.Write("done");
  });
  // Never sends a request, so shutdown must close it rather than wait for it.
  RawConnection idle(s.address);
  ASSERT_TRUE(idle.Ok());
  auto call =
      std::async(std::launch::async, [&] { return RoundTrip(s.address, MakeRequest("GET", "/")); });
  // Shutdown may begin only once the handler runs; otherwise it could find nothing to wait for.
  started.get_future().wait();
  // The running request finishes within the deadline and keeps its answer.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  auto st = s.server.Shutdown(std::chrono::steady_clock::now() + 5s);
  releaser.join();
  EXPECT_TRUE(st) << st.error().Message();
  auto r = call.get();
  EXPECT_EQ(r.body, "done");
  // The answer finished during the shutdown tells its client not to reuse the connection.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(idle.PeerClosed());
  // Fails only if the send succeeds and a full round trip also brings back a status.
  EXPECT_FALSE(RawConnection(s.address).Send("GET / HTTP/1.1\r\n\r\n") &&
               RoundTrip(s.address, MakeRequest("GET", "/")).status != 0);
}

TEST(HttpServerTest, ShutdownPastTheDeadlineSaysWhatStillRuns) {
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  Running s([&](ResponseWriter&, Request& r) {
    started.set_value();
    // The missed deadline should cut this sleep short by cancelling the context.
    r.context.SleepFor(10s);
    cancelled = r.context.Done();
  });
  auto call =
      std::async(std::launch::async, [&] { return RoundTrip(s.address, MakeRequest("GET", "/")); });
  started.get_future().wait();
  auto st = s.server.Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "http: 1 request still running at the shutdown deadline");
  call.get();
  // The handler notes the cancellation on its own thread, so the test allows it up to a second,
  // 100 looks 10 ms apart.
  for (int i = 0; i < 100 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace steerd::http

namespace steerd::http {
namespace {

// The daemon runs programs that may outlive it; none may hold its port.
TEST(HttpServerTest, ListenersAndConnectionsAreCloseOnExec) {
  Running s(Echo);
  RawConnection c(s.address);
  ASSERT_TRUE(c.Ok());
  RawResponse r;
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/")));
  // A finished exchange proves the connection was accepted, so its descriptor exists by the time
  // they are counted.
  ASSERT_TRUE(c.ReadResponse(&r));
  const int port = std::stoi(s.address.substr(s.address.rfind(':') + 1));
  int server_side = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The client's socket lives in this process too, but its local port is another one, so it is
    // passed over. Files and pipes drop out because getsockname fails on them. An accepted socket
    // keeps the listener's port, which is why two remain.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    ++server_side;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of the server";
  }
  EXPECT_EQ(server_side, 2) << "the listener and the accepted connection";
}

TEST(HttpServerTest, ServesEveryBoundAddress) {
  Server server(Echo);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Listen("127.0.0.2:0"));
  server.Start();
  auto addresses = server.Addresses();
  ASSERT_EQ(addresses.size(), 2u);
  // Addresses come in the order they were bound, which the index 2 further down relies on as well.
  EXPECT_TRUE(addresses[1].starts_with("127.0.0.2:"));
  for (const auto& a : addresses) {
    EXPECT_EQ(steerd::testing::RoundTrip(a, steerd::testing::MakeRequest("GET", "/x")).body,
              "GET /x ? x= body=");
  }
  // A listener bound after the start serves too.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  EXPECT_EQ(steerd::testing::RoundTrip(server.Addresses().at(2),
                                       steerd::testing::MakeRequest("GET", "/late"))
                .status,
            200);
}

}  // namespace
}  // namespace steerd::http

namespace steerd::http {
namespace {

TEST(HttpServerTest, PipelinedRequestsAndHttp10) {
  Server server(Echo);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  std::string address = server.Addresses().at(0);
  steerd::testing::RawConnection c(address);
  // Both requests leave in one send, so the second may already be buffered while the first is
  // handled; the answers must still come in order.
  ASSERT_TRUE(c.Send(steerd::testing::MakeRequest("POST", "/one", {}, "1") +
                     steerd::testing::MakeRequest("GET", "/two")));
  steerd::testing::RawResponse r;
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.body, "POST /one ? x= body=1");
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.body, "GET /two ? x= body=");

  // A header that arrives in pieces is read to its end; a long run of
  // requests sent at once, answered on the loop, is answered request by
  // request.
  ServerOptions opts;
  opts.direct = [](const Request& r) { return r.path == "/direct"; };
  Running loop(Echo, opts);
  steerd::testing::RawConnection pieces(loop.address);
  // The cuts fall inside the query, inside a header name and between the CR and LF of a line end.
  for (std::string_view part :
       {"GET /direct?a", "=1 HTTP/1.1\r\nHo", "st: t\r\nX-Thing: y\r", "\n\r\n"}) {
    ASSERT_TRUE(pieces.Send(std::string(part)));
    // The pause makes it likely that the server reads each piece by itself.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pieces.ReadResponse(&r));
  EXPECT_EQ(r.body, "GET /direct ?a=1 x=y body=");
  std::string many;
  for (int i = 0; i < 500; ++i) many += steerd::testing::MakeRequest("GET", "/direct");
  ASSERT_TRUE(pieces.Send(many));
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(pieces.ReadResponse(&r)) << i;
    ASSERT_EQ(r.body, "GET /direct ? x= body=") << i;
  }

  // HTTP/1.0 without keep-alive: the answer ends the connection.
  steerd::testing::RawConnection old(address);
  // HTTP/1.0 does not require a Host header.
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.ReadResponse(&r));
  EXPECT_EQ(r.body, "GET /old ? x= body=");
  EXPECT_TRUE(old.PeerClosed());
}

}  // namespace
}  // namespace steerd::http

namespace steerd::http {
namespace {

TEST(HttpServerTest, ClientGoingAwayCancelsTheRequestContext) {
  std::promise<bool> cancelled;
  std::atomic<bool> once{false};
  Server server([&](ResponseWriter&, Request& r) {
    // SleepFor returns false when cut short, so done means the request was cancelled.
    bool done = !r.context.SleepFor(5s);
    // Guards the promise, as setting it a second time would throw.
    if (!once.exchange(true)) cancelled.set_value(done);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  {
    steerd::testing::RawConnection c(server.Addresses().at(0));
    ASSERT_TRUE(c.Send(steerd::testing::MakeRequest("GET", "/slow")));
    // Gives the request time to reach the handler before the connection goes.
    std::this_thread::sleep_for(100ms);
  }  // the client hangs up
  auto f = cancelled.get_future();
  // Three seconds is less than the handler's five, so a sleep that merely ran its course cannot
  // pass.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace steerd::http
