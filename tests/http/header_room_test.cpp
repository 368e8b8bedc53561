// The room for headers still arriving: a header that came whole needs none;
// when the room is full, the sender holding most loses its oldest header to
// one that would hold less, and one that would hold as much as any is
// refused; the trusted front keeps a part of the room no direct sender
// takes.
#include "http/header_room.h"

#include <gtest/gtest.h>

#include <memory>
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

// Records the headers that lost their room.
struct Losers : HeaderHolder {
  void HeaderEvicted(uint64_t ticket) override { tickets.push_back(ticket); }
  std::vector<uint64_t> tickets;
};

struct Room {
  explicit Room(HeaderRoomBounds bounds) : room(bounds) {}
  // A new header of the sender, n bytes; its ticket, 0 when refused.
  uint64_t Take(std::string_view sender, uint64_t n, bool front = false) {
    uint64_t ticket = 0;
    room.Hold(&ticket, n, Claim(sender, front));
    return ticket;
  }
  HeaderClaim Claim(std::string_view sender, bool front = false) {
    return {losers, sender, sender, front};
  }
  HeaderRoom room;
  std::shared_ptr<Losers> losers = std::make_shared<Losers>();
};

TEST(HeaderRoomTest, TheSenderHoldingMostLosesItsOldestHeaderToOneHoldingLess) {
  Room r({.capacity = 100, .per_sender = 60});
  uint64_t a1 = r.Take("a", 20), a2 = r.Take("a", 20), a3 = r.Take("a", 20);
  uint64_t b1 = r.Take("b", 30);
  ASSERT_TRUE(a1 && a2 && a3 && b1);
  EXPECT_EQ(r.room.Held(), 90u);
  // c holds nothing: a, holding most, loses its oldest header to it.
  EXPECT_NE(r.Take("c", 20), 0u);
  EXPECT_EQ(r.losers->tickets, std::vector<uint64_t>{a1});
  EXPECT_EQ(r.room.Held(), 90u);
  // The loser finds its room gone when it grows, and holds nothing.
  uint64_t lost = a1;
  EXPECT_FALSE(r.room.Hold(&lost, 25, r.Claim("a")));
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(r.room.Held(), 90u);
  // b would hold more than a does once it grew: refused, and its header
  // gives back what it held; a loses nothing.
  EXPECT_FALSE(r.room.Hold(&b1, 45, r.Claim("b")));
  EXPECT_EQ(b1, 0u);
  EXPECT_EQ(r.losers->tickets.size(), 1u);
  EXPECT_EQ(r.room.Held(), 60u);
  // Within the room, headers grow and shrink as they like.
  EXPECT_TRUE(r.room.Hold(&a2, 30, r.Claim("a")));
  EXPECT_TRUE(r.room.Hold(&a3, 5, r.Claim("a")));
  EXPECT_EQ(r.room.Held(), 55u);
  r.room.Release(a2);
  r.room.Release(a3);
  r.room.Release(a2);  // once only
  EXPECT_EQ(r.room.Held(), 20u);
}

TEST(HeaderRoomTest, AHeaderIsRefusedPastItsSendersBoundOrBesideSendersHoldingNoMore) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> held;  // headers held first
    std::string taker;
    uint64_t n;
    bool taken;
    size_t losers;
  } cases[] = {
      {"past its own bound, with room to spare", {{"a", 50}}, "a", 20, false, 0},
      {"at its own bound", {{"a", 50}}, "a", 10, true, 0},
      {"the room full of senders holding as much", {{"a", 30}, {"b", 30}}, "c", 30, false, 0},
      {"the room full of senders holding more", {{"a", 30}, {"b", 30}}, "c", 10, true, 1},
      {"the room full, its own sender holding most", {{"a", 40}, {"b", 20}}, "a", 10, false, 0},
      // The one holding most loses headers until the taker fits.
      {"several headers of the one holding most",
       {{"a", 10}, {"a", 10}, {"a", 10}, {"a", 10}, {"b", 20}},
       "c",
       15,
       true,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room r({.capacity = 60, .per_sender = 60});
    for (const auto& [sender, n] : c.held) ASSERT_NE(r.Take(sender, n), 0u);
    EXPECT_EQ(r.Take(c.taker, c.n) != 0, c.taken);
    EXPECT_EQ(r.losers->tickets.size(), c.losers);
    EXPECT_LE(r.room.Held(), 60u);
  }
}

TEST(HeaderRoomTest, TheFrontKeepsAPartOfTheRoomNoDirectSenderTakes) {
  Room r({.capacity = 100, .kept_for_front = 40, .per_sender = 50});
  for (const char* sender : {"x", "y"}) {
    ASSERT_NE(r.Take(sender, 15), 0u);
    ASSERT_NE(r.Take(sender, 15), 0u);
  }
  // The direct senders' room is full: one that would hold as much as they
  // do is refused, though the front's part is free.
  EXPECT_EQ(r.Take("z", 30), 0u);
  EXPECT_EQ(r.Take("10.0.0.9", 30), 0u);
  // The front takes its part without anyone losing a header, also from a
  // connection that has not shown the key yet but comes from an address
  // that did.
  EXPECT_NE(r.Take("edge", 20, /*front=*/true), 0u);
  r.room.NoteFrontPeer("10.0.0.9");
  EXPECT_NE(r.Take("10.0.0.9", 20), 0u);
  EXPECT_TRUE(r.losers->tickets.empty());
  EXPECT_EQ(r.room.Held(), 100u);
  // Past its part, the front is a sender holding what it holds past it:
  // less than x and y, so one of theirs goes.
  EXPECT_NE(r.Take("edge", 10, /*front=*/true), 0u);
  EXPECT_EQ(r.losers->tickets.size(), 1u);
  // A direct sender holding nothing takes from the one holding most of the
  // shared room, never from the front's part.
  EXPECT_NE(r.Take("z", 10), 0u);
  EXPECT_EQ(r.losers->tickets.size(), 2u);
  EXPECT_EQ(r.room.Held(), 90u);
}

// Over the wire: an unfinished header of about 16 KiB from the source,
// held open.
std::unique_ptr<RawConnection> Unfinished(const std::string& address, std::string_view source,
                                          const std::vector<std::string>& fields = {}) {
  auto c = std::make_unique<RawConnection>(address, source);
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (const auto& f : fields) head += f + "\r\n";
  EXPECT_TRUE(c->Send(head + "X-Pad: " + std::string(16 << 10, 'p')));
  std::this_thread::sleep_for(50ms);
  return c;
}

// Whether the connection got no answer and is still open.
bool Waiting(RawConnection& c) { return !c.PeerClosed(0); }

void Ok(ResponseWriter& w, Request&) { (void)w.Write("ok"); }

// A header that arrives whole, however long, is read whole by the first
// read and takes none of the room for headers still arriving (here none).
TEST(HttpHeaderRoomTest, AHeaderThatArrivesWholeNeedsNoRoom) {
  ServerOptions opts;
  opts.max_unfinished_header_bytes = 0;
  Running s(Ok, opts);
  for (size_t field : {100, 600, 3 << 10, 6 << 10, 31 << 10}) {
    SCOPED_TRACE(field);
    const std::string request = MakeRequest("GET", "/", {"Cookie: " + std::string(field, 'c')});
    EXPECT_EQ(RoundTrip(s.address, request).status, 200);
    // The same behind a small request in the same read, and in a second
    // request of the connection.
    RawConnection c(s.address);
    RawResponse r;
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/first") + request));
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(c.Send(request));
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.status, 200);
  }
  // One that arrives in two pieces needs room, and finds none.
  RawConnection c(s.address);
  const std::string request = MakeRequest("GET", "/", {"Cookie: " + std::string(3 << 10, 'c')});
  ASSERT_TRUE(c.Send(request.substr(0, 2000)));
  std::this_thread::sleep_for(100ms);
  (void)c.Send(request.substr(2000));
  RawResponse r;
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
}

// Unfinished headers of about 16 KiB, eight past the room: the sender
// holding most loses its oldest to a sender holding less; one past its
// sender's bound, or that would leave its sender holding as much as any,
// is refused.
TEST(HttpHeaderRoomTest, TheSenderHoldingMostLosesItsOldestHeaderToOneHoldingLess) {
  ServerOptions opts;
  opts.max_unfinished_header_bytes = 128 << 10;
  opts.front_unfinished_header_bytes = 0;
  opts.max_unfinished_header_bytes_per_address = 64 << 10;
  Running s(Ok, opts);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3",
                             "127.0.0.4", "127.0.0.4"}) {
    held.push_back(Unfinished(s.address, source));
  }
  // Past what one sender may hold: refused and closed.
  RawResponse r;
  auto past_bound = Unfinished(s.address, "127.0.0.2");
  ASSERT_TRUE(past_bound->ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(past_bound->PeerClosed());
  // Past the room: 127.0.0.2 holds most, and its oldest header goes.
  auto light = Unfinished(s.address, "127.0.0.5");
  ASSERT_TRUE(held[0]->ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(held[0]->PeerClosed());
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(Waiting(*held[i])) << i;
  EXPECT_TRUE(Waiting(*light));
  // Now 127.0.0.3 would hold as much as any with another: refused.
  auto equal = Unfinished(s.address, "127.0.0.3");
  ASSERT_TRUE(equal->ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(Waiting(*held[i])) << i;
  // A header that ends is served and gives its room back.
  ASSERT_TRUE(light->Send("\r\n\r\n"));
  ASSERT_TRUE(light->ReadResponse(&r));
  EXPECT_EQ(r.status, 200);
  auto again = Unfinished(s.address, "127.0.0.3");
  EXPECT_TRUE(Waiting(*again));
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(Waiting(*held[i])) << i;
}

// The trusted front (127.0.0.2) keeps a part of the room: direct senders
// that fill theirs leave it free, and the front's new connections take it
// from their first header on, without anyone losing a header.
TEST(HttpHeaderRoomTest, TheFrontKeepsItsPartOfTheRoom) {
  ServerOptions opts;
  opts.max_unfinished_header_bytes = 128 << 10;
  opts.front_unfinished_header_bytes = 40 << 10;
  opts.max_unfinished_header_bytes_per_address = 64 << 10;
  opts.front = TrustedFront{"X-Front-Key", "k3y-of-the-front", "X-Front-Client"};
  Running s(Ok, opts);
  const std::vector<std::string> through = {"X-Front-Client: 192.0.2.7",
                                            "X-Front-Key: k3y-of-the-front"};
  // The front's first request shows its key.
  RawConnection first(s.address, "127.0.0.2");
  RawResponse r;
  ASSERT_TRUE(first.Send(MakeRequest("GET", "/", through)) && first.ReadResponse(&r));
  ASSERT_EQ(r.status, 200);
  // Direct senders fill the rest: another header from one of them would
  // leave it holding as much as the others, and is refused.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5"}) {
    held.push_back(Unfinished(s.address, source));
  }
  auto refused = Unfinished(s.address, "127.0.0.5");
  ASSERT_TRUE(refused->ReadResponse(&r));
  EXPECT_EQ(r.status, 503);
  // Two of the front's new connections, their headers not ended: both hold
  // room, and no direct sender loses a header.
  std::vector<std::unique_ptr<RawConnection>> front;
  for (int i = 0; i < 2; ++i) front.push_back(Unfinished(s.address, "127.0.0.2", through));
  std::this_thread::sleep_for(100ms);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(Waiting(*held[i])) << i;
  for (auto& c : front) {
    ASSERT_TRUE(c->Send("\r\n\r\n"));
    ASSERT_TRUE(c->ReadResponse(&r));
    EXPECT_EQ(r.status, 200);
  }
}

}  // namespace
}  // namespace steerd::http
