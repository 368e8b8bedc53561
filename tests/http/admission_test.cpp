// What a request may make the server hold before a handler has it, judged
// from its header: a request without credentials nothing of its body, a
// tenant's within the room it shares with others and its tenant's bound,
// an operator's whatever others hold; a body no more than what arrived and
// a read ahead; streamed bodies never every handler.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

// Admission by WhoSent, each party's bodies bounded, a body waiting as long
// for room.
ServerOptions PartiesBounded(uint64_t per_party, std::chrono::milliseconds wait) {
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.max_body_bytes_per_party = per_party;
  opts.body_wait_timeout = wait;
  return opts;
}

// Reads the whole body and says how much arrived.
struct BodyCounter {
  void operator()(ResponseWriter& w, Request& r) {
    ++calls;
    auto body = ReadAll(*r.body, 8 << 20);
    if (!body) return w.WriteHeader(IsBodyTooLarge(body.error()) ? 413 : 400);
    (void)w.Write("read " + std::to_string(body->size()));
  }
  std::atomic<int> calls{0};
};

std::string Post(std::string_view who, size_t length, std::string_view path = "/up") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nX-Who: " + std::string(who) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Connections that announce a body, send `sent` bytes of it, and stall.
std::vector<std::unique_ptr<RawConnection>> Stalled(const std::string& address, int count,
                                                    std::string_view who, size_t length,
                                                    size_t sent, std::string_view source = {}) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<RawConnection>(address, source);
    EXPECT_TRUE(c->Send(Post(who, length) + std::string(sent, 's')));
    out.push_back(std::move(c));
  }
  // The server has read what they sent and taken its room.
  std::this_thread::sleep_for(200ms);
  return out;
}

TEST(HttpAdmissionTest, ARequestWithoutCredentialsIsAnsweredFromItsHeader) {
  BodyCounter counting;
  ServerOptions opts;
  opts.admit = WhoSent;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, opts);
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length", Post("stranger", 100'000)},
      {"chunked", "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n"},
      {"waiting for 100 Continue",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing of the body is sent: an answer at all shows it was not awaited.
    RawConnection conn(s.address);
    ASSERT_TRUE(conn.Send(c.head));
    RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.interim, 0);
    EXPECT_EQ(r.body, R"({"status":401})");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(conn.PeerClosed());
  }
  EXPECT_EQ(counting.calls, 0);
  // Requests without a body reach their handler, which judges them itself;
  // credentials let a body in.
  EXPECT_EQ(RoundTrip(s.address, MakeRequest("GET", "/list")).status, 200);
  EXPECT_EQ(RoundTrip(s.address, Post("tenant-a", 3) + "abc").body, "read 3");
  EXPECT_EQ(RoundTrip(s.address, Post("operator", 3) + "abc").body, "read 3");
}

TEST(HttpAdmissionTest, AnOperatorNeverWaitsBehindOthersBodies) {
  BodyCounter counting;
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.max_buffered_body_bytes = 1 << 20;
  opts.operator_body_bytes = 256 << 10;
  // No request here goes without a credential: the rest is the tenants'.
  opts.anonymous_body_bytes = 0;
  opts.body_wait_timeout = 300ms;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, opts);

  // Bodies that stop near their end take most of the room tenants share.
  auto stalled = Stalled(s.address, 3, "tenant-a", 200 << 10, 190 << 10);
  const std::string body(200 << 10, 'b');
  auto start = Clock::now();
  EXPECT_EQ(RoundTrip(s.address, Post("tenant-b", body.size()) + body).status, 503);
  EXPECT_GE(Clock::now() - start, 250ms);
  // An operator's body goes into the room kept for operators at once.
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    auto r = RoundTrip(s.address, Post("operator", body.size()) + body);
    EXPECT_EQ(r.body, "read " + std::to_string(body.size()));
    EXPECT_LT(Clock::now() - start, 250ms);
  }
  // The stalled bodies end as their bytes come, and their room goes back.
  for (auto& c : stalled) ASSERT_TRUE(c->Send(std::string(10 << 10, 's')));
  for (auto& c : stalled) {
    RawResponse r;
    ASSERT_TRUE(c->ReadResponse(&r));
    EXPECT_EQ(r.body, "read " + std::to_string(200 << 10));
  }
  EXPECT_EQ(RoundTrip(s.address, Post("tenant-b", body.size()) + body).body,
            "read " + std::to_string(body.size()));
}

// A room of 300 KiB for tenants' bodies alone, a body waiting as long as a
// test takes, and at most that many of one party's waiting.
ServerOptions TenantsRoom(size_t waiting_per_party) {
  ServerOptions opts = PartiesBounded(1 << 20, 30s);
  opts.max_buffered_body_bytes = 300 << 10;
  opts.operator_body_bytes = 0;
  opts.anonymous_body_bytes = 0;
  opts.max_waiting_requests_per_party = waiting_per_party;
  return opts;
}

// A body waiting for room whose client hangs up leaves the queue at once,
// never read; and a party has its bound of bodies waiting for room: one
// past it is refused with 503 at once.
TEST(HttpAdmissionTest, BodiesWaitingForRoomAreBoundedPerPartyAndLeaveOnHangUp) {
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, TenantsRoom(2));
  // A body that stops near its end takes the whole room.
  auto stalled = Stalled(s.address, 1, "tenant-a", 300 << 10, 250 << 10);
  const std::string body(10 << 10, 'b');
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(s.address));
    ASSERT_TRUE(waiting.back()->Send(Post("tenant-b", body.size()) + body));
  }
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_EQ(RoundTrip(s.address, Post("tenant-b", body.size()) + body).status, 503);
  EXPECT_LT(Clock::now() - start, 2s);

  // They hang up: two more of the party's wait in their place, and take
  // the room once the first body ends.
  waiting.clear();
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(s.address));
    ASSERT_TRUE(waiting.back()->Send(Post("tenant-b", body.size()) + body));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(stalled[0]->Send(std::string(50 << 10, 's')));
  for (auto& c : waiting) {
    RawResponse r;
    ASSERT_TRUE(c->ReadResponse(&r));
    EXPECT_EQ(r.body, "read " + std::to_string(body.size()));
  }
  EXPECT_EQ(counting.calls, 3);
}

// A body under way that needs more room while its party has as many
// bodies waiting as it may is refused at once; the others go on.
TEST(HttpAdmissionTest, ABodyUnderWayPastItsPartysWaitersIsRefusedAtOnce) {
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, TenantsRoom(1));
  // Under way with room for what came and a read ahead; then the room is
  // taken and another body of the party waits.
  auto under_way = Stalled(s.address, 1, "tenant-b", 200 << 10, 10 << 10);
  auto filling = Stalled(s.address, 1, "tenant-a", 300 << 10, 250 << 10);
  const std::string body(10 << 10, 'b');
  RawConnection waiting(s.address);
  ASSERT_TRUE(waiting.Send(Post("tenant-b", body.size()) + body));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(under_way[0]->Send(std::string(100 << 10, 'u')));
  RawResponse r;
  ASSERT_TRUE(under_way[0]->ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
  ASSERT_TRUE(filling[0]->Send(std::string(50 << 10, 's')));
  ASSERT_TRUE(filling[0]->ReadResponse(&r));
  EXPECT_EQ(r.body, "read " + std::to_string(300 << 10));
  ASSERT_TRUE(waiting.ReadResponse(&r));
  EXPECT_EQ(r.body, "read " + std::to_string(body.size()));
}

// A tenant's bodies count against the tenant, from whichever address they
// come, and leave the room of others from that address alone.
TEST(HttpAdmissionTest, WhatOneTenantHoldsIsBounded) {
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); },
            PartiesBounded(300 << 10, 300ms));
  auto stalled = Stalled(s.address, 1, "tenant-a", 280 << 10, 230 << 10, "127.0.0.1");
  const std::string body(100 << 10, 'x');
  auto from = [&](std::string_view source, std::string_view who) {
    RawConnection c(s.address, source);
    RawResponse r;
    EXPECT_TRUE(c.Ok() && c.Send(Post(who, body.size()) + body) && c.ReadResponse(&r));
    return r;
  };
  EXPECT_EQ(from("127.0.0.1", "tenant-a").status, 503);
  EXPECT_EQ(from("127.0.0.2", "tenant-a").status, 503);
  EXPECT_EQ(from("127.0.0.1", "tenant-b").body, "read " + std::to_string(body.size()));
}

// A body that trickles in holds the room of what arrived and a read ahead,
// whatever length it declares: a byte now and then never holds the room
// others need.
TEST(HttpAdmissionTest, ATrickleHoldsOnlyWhatArrived) {
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, PartiesBounded(1 << 20, 500ms));
  auto trickles = Stalled(s.address, 4, "tenant-a", 1 << 20, 10);
  // A byte each every half second, so they never fall silent for long.
  const std::string body(200 << 10, 'x');
  for (int round = 0; round < 4; ++round) {
    for (auto& c : trickles) ASSERT_TRUE(c->Send("t"));
    std::this_thread::sleep_for(400ms);
    auto start = Clock::now();
    EXPECT_EQ(RoundTrip(s.address, Post("tenant-a", body.size()) + body).body,
              "read " + std::to_string(body.size()))
        << "round " << round;
    EXPECT_LT(Clock::now() - start, 400ms);
  }
  EXPECT_EQ(counting.calls, 4);
}

// A chunk-size line waits whole in the read buffer and counts as arrived
// until it ends; once read and dropped, the room it held goes back at the
// next look at the body's pace like any other the body did not fill.
TEST(HttpAdmissionTest, AChunkLineHoldsRoomOnlyUntilItIsRead) {
  BodyCounter counting;
  const std::string line = "1;e=" + std::string(7 << 10, 'e');
  const size_t probe = 4 << 10;
  const size_t read_ahead = 64 << 10;  // what one read of a body may bring
  // Room for the body's read ahead beside its line, or beside its byte and
  // the probe, but not for the line and the probe.
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); },
            PartiesBounded(read_ahead + line.size() + (3 << 10), 400ms));
  RawConnection chunked(s.address);
  ASSERT_TRUE(chunked.Send(
      "POST /up HTTP/1.1\r\nHost: t\r\nX-Who: tenant-a\r\nTransfer-Encoding: chunked\r\n\r\n" +
      line));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(chunked.Send("\r\nX\r\n"));
  // The first look at its pace comes a second after its reading began.
  std::this_thread::sleep_for(1300ms);
  auto r = RoundTrip(s.address, Post("tenant-a", probe) + std::string(probe, 'p'));
  EXPECT_EQ(r.body, "read " + std::to_string(probe));
  ASSERT_TRUE(chunked.Send("0\r\n\r\n"));
  RawResponse last;
  ASSERT_TRUE(chunked.ReadResponse(&last));
  EXPECT_EQ(last.body, "read 1");
}

// A body whose bytes come fast takes room for all of it at once, so that it
// ends rather than waiting half way; once they slow to a trickle, it keeps
// only what arrived and a read ahead.
TEST(HttpAdmissionTest, ABodyThatSlowsDownKeepsOnlyWhatArrived) {
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, PartiesBounded(1 << 20, 3s));
  auto slowing = Stalled(s.address, 1, "tenant-a", 1 << 20, 200 << 10);
  const std::string body(100 << 10, 'x');
  auto other = std::async(std::launch::async, [&] {
    auto start = Clock::now();
    auto r = RoundTrip(s.address, Post("tenant-a", body.size()) + body);
    return std::pair{r.body, Clock::now() - start};
  });
  // A byte now and then never lets it fall silent.
  while (other.wait_for(300ms) != std::future_status::ready) {
    ASSERT_TRUE(slowing[0]->Send("t"));
  }
  auto [answer, took] = other.get();
  EXPECT_EQ(answer, "read " + std::to_string(body.size()));
  // It waited for the room the fast body took, less than its wait's bound.
  EXPECT_GE(took, 500ms);
}

std::string Chunked(std::string_view who) {
  return "POST /up HTTP/1.1\r\nHost: t\r\nX-Who: " + std::string(who) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// A body holds room for what arrived and a read ahead, but never past the
// most its operation takes: chunked forms of at most 8 KiB hold 8 KiB each,
// so four of them fit where one read ahead would not.
TEST(HttpAdmissionTest, ABodyHoldsNoRoomPastItsLimit) {
  BodyCounter counting;
  ServerOptions opts = PartiesBounded(32 << 10, 300ms);
  opts.body_plan = [](const Request&) { return BodyPlan{8 << 10}; };
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, opts);
  struct Case {
    const char* name;
    std::string begun;  // what of the body is sent at first
    std::string rest;
    size_t length;
  } cases[] = {
      {"nothing sent", "", "5\r\nhello\r\n0\r\n\r\n", 5},
      {"a chunk begun", "2000\r\n" + std::string(100, 'b'),
       std::string(8092, 'b') + "\r\n0\r\n\r\n", 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(std::make_unique<RawConnection>(s.address));
      ASSERT_TRUE(held.back()->Send(Chunked("tenant-a") + c.begun));
    }
    // Past the wait for room: what found none was refused.
    std::this_thread::sleep_for(500ms);
    int read = 0, refused = 0;
    for (auto& h : held) {
      (void)h->Send(c.rest);
      RawResponse r;
      ASSERT_TRUE(h->ReadResponse(&r));
      read += r.body == "read " + std::to_string(c.length);
      refused += r.status == 503;
    }
    EXPECT_EQ(read, 4);
    EXPECT_EQ(refused, 1);
  }
}

// A body takes room within its party's bound whether it came whole with its
// header or after it: one past the bound waits for room, and is refused
// once the wait ends; another party's is admitted at once either way.
TEST(HttpAdmissionTest, ABodyThatCameWithItsHeaderTakesRoomWithinItsBound) {
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, PartiesBounded(32 << 10, 1s));
  auto full = Stalled(s.address, 1, "tenant-a", 40 << 10, 30 << 10);
  const std::string form(100, 'f');
  struct Case {
    const char* name;
    std::string head, body;
    bool apart;
    int status;
  } cases[] = {
      {"a declared length, whole", Post("tenant-a", form.size()), form, false, 503},
      {"chunked, whole", Chunked("tenant-a"), "64\r\n" + form + "\r\n0\r\n\r\n", false, 503},
      {"a declared length, apart", Post("tenant-a", form.size()), form, true, 503},
      {"chunked, apart", Chunked("tenant-a"), "64\r\n" + form + "\r\n0\r\n\r\n", true, 503},
      {"another's, whole", Post("tenant-b", form.size()), form, false, 200},
      {"another's chunked, whole", Chunked("tenant-b"), "64\r\n" + form + "\r\n0\r\n\r\n", false,
       200},
      {"another's, apart", Post("tenant-b", form.size()), form, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.address);
    auto start = Clock::now();
    if (c.apart) {
      ASSERT_TRUE(conn.Send(c.head));
      std::this_thread::sleep_for(100ms);
      (void)conn.Send(c.body);
    } else {
      ASSERT_TRUE(conn.Send(c.head + c.body));
    }
    RawResponse r;
    ASSERT_TRUE(conn.ReadResponse(&r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "read 100");
      EXPECT_LT(Clock::now() - start, 500ms);
    } else {
      EXPECT_GE(Clock::now() - start, 900ms);
    }
  }
}

// Bodies that came whole with their header and wait for a handler hold no
// more than their room: forms without a credential, more than that room
// takes, never take what operators keep, and an operator's body (coming a
// moment after its header) is read while they wait.
TEST(HttpAdmissionTest, WholeBodiesWaitingForAHandlerLeaveTheOperatorsRoom) {
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.workers = 1;
  opts.handler_wait_timeout = 10s;
  opts.body_wait_timeout = 1s;
  opts.max_buffered_body_bytes = 16 << 10;
  opts.operator_body_bytes = 4 << 10;
  opts.anonymous_body_bytes = 2 << 10;
  opts.max_anonymous_body_bytes_per_sender = 16 << 10;
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  BodyCounter counting;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") release.wait();
        counting(w, r);
      },
      opts);
  // The one handler is held.
  auto blocked = std::async(std::launch::async,
                            [&] { return RoundTrip(s.address, MakeRequest("GET", "/block")); });
  std::this_thread::sleep_for(200ms);

  // Small enough to come with the header in the server's first read.
  const std::string form(256, 'f');
  std::vector<std::unique_ptr<RawConnection>> forms;
  for (int i = 0; i < 70; ++i) {
    forms.push_back(std::make_unique<RawConnection>(s.address));
    ASSERT_TRUE(forms.back()->Send(Post("anyone", form.size()) + form));
  }
  std::this_thread::sleep_for(200ms);
  const std::string body(4 << 10, 'o');
  RawConnection op(s.address);
  ASSERT_TRUE(op.Send(Post("operator", body.size())));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(op.Send(body));
  // Past the wait for room, the handler comes free.
  std::this_thread::sleep_for(1500ms);
  release_promise.set_value();
  RawResponse r;
  ASSERT_TRUE(op.ReadResponse(&r));
  EXPECT_EQ(r.body, "read " + std::to_string(body.size()));
  int read = 0, refused = 0;
  for (auto& f : forms) {
    RawResponse answer;
    ASSERT_TRUE(f->ReadResponse(&answer));
    read += answer.body == "read 256";
    refused += answer.status == 503;
  }
  // The room without a credential held eight of them.
  EXPECT_EQ(read, 8);
  EXPECT_EQ(refused, 62);
  EXPECT_EQ(blocked.get().status, 200);
}

// With the room divided as the server divides it unless told otherwise,
// eight tenants each holding all it may, more than they get, leave room for
// another tenant's body and for one without a credential, each coming
// after its header.
TEST(HttpAdmissionTest, EightTenantsAtTheirBoundLeaveRoomForOthers) {
  BodyCounter counting;
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.body_wait_timeout = 2s;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, opts);
  const size_t body = 256 << 10;
  const int each = static_cast<int>(opts.max_body_bytes_per_party / body) + 1;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int t = 0; t < 8; ++t) {
    auto more = Stalled(s.address, each, "tenant-" + std::to_string(t), body, body - 1);
    for (auto& c : more) held.push_back(std::move(c));
  }
  for (std::string who : {"tenant-z", "anyone"}) {
    SCOPED_TRACE(who);
    RawConnection c(s.address);
    ASSERT_TRUE(c.Send(Post(who, 1000)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send(std::string(1000, 'x')));
    RawResponse r;
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.body, "read 1000");
  }
}

TEST(HttpAdmissionTest, StreamedBodiesNeverTakeEveryHandler) {
  ServerOptions opts;
  opts.workers = 8;
  opts.handler_wait_timeout = 500ms;
  opts.load = std::make_shared<HandlerLoad>();
  opts.body_plan = [](const Request& r) { return BodyPlan{1 << 20, r.path == "/push"}; };
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, opts);
  // Pushes that trickle: each that is let in holds its handler.
  std::vector<std::unique_ptr<RawConnection>> pushes;
  for (int i = 0; i < 8; ++i) {
    pushes.push_back(std::make_unique<RawConnection>(s.address));
    ASSERT_TRUE(pushes.back()->Send(Post("tenant-a", 10, "/push") + "x"));
  }
  std::this_thread::sleep_for(200ms);
  std::vector<std::future<RawResponse>> others;
  for (int i = 0; i < 6; ++i) {
    others.push_back(std::async(std::launch::async, [&] {
      return RoundTrip(s.address, MakeRequest("POST", "/op", {}, "abc"));
    }));
  }
  for (auto& o : others) EXPECT_EQ(o.get().body, "read 3");
  EXPECT_FALSE(opts.load->Stalled(100ms));
  // The pushes past the bound were refused before their bodies were read;
  // the rest end as their bodies do.
  int refused = 0, read = 0;
  for (auto& p : pushes) {
    (void)p->Send(std::string(9, 'x'));
    RawResponse r;
    ASSERT_TRUE(p->ReadResponse(&r));
    refused += r.status == 503;
    read += r.body == "read 10";
  }
  EXPECT_EQ(read, 2);
  EXPECT_EQ(refused, 6);
}

TEST(HttpAdmissionTest, StreamedBodiesAreBoundedPerParty) {
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.max_streamed_bodies = 4;
  opts.max_streamed_bodies_per_party = 1;
  opts.body_plan = [](const Request&) { return BodyPlan{1 << 20, /*streamed=*/true}; };
  BodyCounter counting;
  Running s([&](ResponseWriter& w, Request& r) { counting(w, r); }, opts);
  RawConnection first(s.address);
  ASSERT_TRUE(first.Send(Post("tenant-a", 2) + "x"));
  std::this_thread::sleep_for(100ms);
  RawResponse r = RoundTrip(s.address, Post("tenant-a", 2) + "xx");
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.Header("Retry-After").empty());
  EXPECT_EQ(RoundTrip(s.address, Post("tenant-b", 2) + "xx").body, "read 2");
  ASSERT_TRUE(first.Send("x"));
  ASSERT_TRUE(first.ReadResponse(&r));
  EXPECT_EQ(r.body, "read 2");
  // Its slot came back with its answer.
  EXPECT_EQ(RoundTrip(s.address, Post("tenant-a", 2) + "xx").body, "read 2");
}

// A server whose requests to /long (which reads a body) and to /bare
// (which reads none) are planned as long-running, with the handlers' share
// and the waiting places divided as they are unless told otherwise (sixteen
// handlers: four slots, twenty places), and whose long handlers hold their
// thread until released, counting who holds one.
class LongOperations : public HeldHandlers {
 public:
  LongOperations() : HeldHandlers(Options(), [](const Request& r) { return IsLong(r.path); }) {}

  // A long request of the party's, on a thread of its own.
  std::future<Answer> Ask(std::string who) {
    return Send(MakeRequest("GET", "/long", {"X-Who: " + who}));
  }

 private:
  static bool IsLong(std::string_view path) { return path == "/long" || path == "/bare"; }
  static ServerOptions Options() {
    ServerOptions opts;
    opts.admit = WhoSent;
    opts.workers = 16;
    opts.long_turn_timeout = 20s;
    opts.body_plan = [](const Request& r) {
      return BodyPlan{.max_bytes = r.path == "/bare" ? 0u : 1u << 10,
                      .long_running = IsLong(r.path)};
    };
    return opts;
  }
};

// A tenant holds one of the long-running requests' slots and two places to
// wait, and tenants together half of each: one past those is refused at
// once, while operators' requests run in the half kept for them and wait
// in theirs, then all run in turn.
TEST(HttpAdmissionTest, LongOperationsAreBoundedPerPartyAndOperatorsKeepTheirPart) {
  LongOperations s;
  std::vector<std::future<LongOperations::Answer>> tenant_a;
  for (int i = 0; i < 8; ++i) tenant_a.push_back(s.Ask("tenant-a"));
  EXPECT_EQ(s.Reached("tenant-a", 1), 1);
  // Past its slot and its two places, at once.
  int refused = 0;
  for (auto& a : tenant_a) {
    if (a.wait_for(2s) != std::future_status::ready) continue;
    auto answer = a.get();
    EXPECT_EQ(answer.status, 503);
    EXPECT_LT(answer.took, 2s);
    ++refused;
  }
  EXPECT_EQ(refused, 5);
  std::vector<std::future<LongOperations::Answer>> waiting;
  for (auto& a : tenant_a) {
    if (a.valid()) waiting.push_back(std::move(a));
  }
  // Another tenant takes the other slot tenants share; a third waits.
  waiting.push_back(s.Ask("tenant-b"));
  EXPECT_EQ(s.Reached("tenant-b", 1), 1);
  waiting.push_back(s.Ask("tenant-c"));
  EXPECT_EQ(s.Reached("tenant-c", 0), 0);
  // Operators run in the slots kept for them, and wait in their places.
  for (int i = 0; i < 12; ++i) waiting.push_back(s.Ask("operator"));
  EXPECT_EQ(s.Reached("operator", 2), 2);
  for (auto& w : waiting) EXPECT_NE(w.wait_for(0s), std::future_status::ready);

  s.Release();
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
  EXPECT_EQ(s.Reached("tenant-a", 3), 3);
  EXPECT_EQ(s.Reached("operator", 12), 12);
}

// A long-running operation that reads no body holds what one holds however
// the request is framed: a body sent to it (declared, chunked and empty, or
// trickling) is never read, and neither lets it run past its party's slot
// and places nor outside the long operations' share.
TEST(HttpAdmissionTest, ALongOperationHoldsItsPartysBoundWhateverItsFraming) {
  struct Framing {
    const char* name;
    std::string fields;
    std::string body;
  } framings[] = {
      {"no body", "", ""},
      {"a declared byte", "Content-Length: 1\r\n", "x"},
      {"an empty chunked body", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"a body that trickles", "Content-Length: 100\r\n", "x"},
  };
  for (const auto& f : framings) {
    SCOPED_TRACE(f.name);
    LongOperations s;
    const std::string request =
        "DELETE /bare HTTP/1.1\r\nHost: t\r\nX-Who: tenant-a\r\n" + f.fields + "\r\n" + f.body;
    std::vector<std::future<LongOperations::Answer>> asked;
    for (int i = 0; i < 8; ++i) asked.push_back(s.Send(request));
    EXPECT_EQ(s.Reached("tenant-a", 1), 1);
    // Those past its slot and places are answered within a moment.
    int refused = 0;
    const auto until = Clock::now() + 2s;
    for (auto& a : asked) {
      if (a.wait_until(until) != std::future_status::ready) continue;
      EXPECT_EQ(a.get().status, 503);
      ++refused;
    }
    EXPECT_EQ(refused, 5);
    // Operators keep their part meanwhile, and a stranger still gets its
    // refusal at once.
    auto op = s.Send("DELETE /bare HTTP/1.1\r\nHost: t\r\nX-Who: operator\r\n" + f.fields + "\r\n" +
                     f.body);
    EXPECT_EQ(s.Reached("operator", 1), 1);
    auto stranger =
        s.Send("DELETE /bare HTTP/1.1\r\nHost: t\r\n" + f.fields + "\r\n" + f.body).get();
    EXPECT_EQ(stranger.status, 401);
    s.Release();
    EXPECT_EQ(op.get().status, 200);
    for (auto& a : asked) {
      if (a.valid()) {
        EXPECT_EQ(a.get().status, 200);
      }
    }
    EXPECT_EQ(s.Reached("tenant-a", 3), 3);
  }
}

// A long-running request without a body is judged by its credential before
// it takes a slot or a place to wait for one: while every slot is busy,
// strangers without a valid one are refused at once, more of them than
// there are places, and an operator's request waits its turn as ever.
TEST(HttpAdmissionTest, ALongOperationWithoutAValidCredentialTakesNoPlace) {
  LongOperations s;
  std::vector<std::future<LongOperations::Answer>> held;
  for (int i = 0; i < 4; ++i) held.push_back(s.Ask("operator"));
  ASSERT_EQ(s.Reached("operator", 4), 4);
  std::vector<std::future<LongOperations::Answer>> strangers;
  for (int i = 0; i < 24; ++i) strangers.push_back(s.Ask("stranger"));
  for (auto& a : strangers) {
    auto answer = a.get();
    EXPECT_EQ(answer.status, 401);
    EXPECT_LT(answer.took, 2s);
  }
  auto queued = s.Ask("operator");
  EXPECT_EQ(s.Reached("operator", 4), 4);
  EXPECT_EQ(s.Reached("stranger", 0), 0);
  s.Release();
  EXPECT_EQ(queued.get().status, 200);
  for (auto& h : held) EXPECT_EQ(h.get().status, 200);
}

}  // namespace
}  // namespace steerd::http
