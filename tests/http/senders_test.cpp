// Whom the bounds kept per sender count a request for: the client's address,
// IPv6 ones by their /64, the client a trusted front vouches for rather than
// the front, never a client's own claim; and requests without credentials
// within a room of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/running.h"
#include "http/sender.h"
#include "http/server.h"
#include "support/api/raw_client.h"
#include "support/net/private_network.h"

namespace steerd::http {
namespace {

using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpSenderTest, AddressesOfOneHostAreOneSender) {
  struct Case {
    const char* address;
    const char* sender;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"fe80::1%eth0", "fe80::%eth0/64"},
      {"[fe80::2:3%eth0]", "fe80::%eth0/64"},
      {"fe80::1%eth1", "fe80::%eth1/64"},
      {"fe80::1%3", "fe80::%3/64"},
      {"fe80::1%", "fe80::1%"},
      {"192.0.2.7%eth0", "192.0.2.7%eth0"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SenderOf(c.address), c.sender) << c.address;
}

// Anyone's: without credentials, bounded as its sender.
Admission Anyone(const Request& r) {
  if (r.headers.Get("X-Who") == "tenant") return {Admission::Standing::kBounded, "tenant", {}};
  return {Admission::Standing::kAnonymous, {}, {}};
}

// Reads the whole body and says how much arrived; a GET says which of the
// front's fields reached it.
void Answer(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    (void)w.Write(std::string(r.headers.Has("X-Front-Key") ? "key " : "") +
                  (r.headers.Has("X-Front-Client") ? "client" : ""));
    return;
  }
  auto body = ReadAll(*r.body, 1 << 20);
  if (!body) return w.WriteHeader(IsBodyTooLarge(body.error()) ? 413 : 400);
  (void)w.Write("read " + std::to_string(body->size()));
}

std::string Post(size_t length, const std::vector<std::string>& fields = {}) {
  std::string head = "POST /up HTTP/1.1\r\nHost: t\r\n";
  for (const auto& f : fields) head += f + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A connection that announced a body and sent part of it, held open.
std::unique_ptr<RawConnection> Holding(const std::string& address, std::string_view source,
                                       size_t length, size_t sent,
                                       const std::vector<std::string>& fields = {}) {
  auto c = std::make_unique<RawConnection>(address, source);
  EXPECT_TRUE(c->Ok()) << source;
  EXPECT_TRUE(c->Send(Post(length, fields) + std::string(sent, 's')));
  std::this_thread::sleep_for(150ms);
  return c;
}

int StatusOf(const std::string& address, std::string_view source, size_t length,
             const std::vector<std::string>& fields = {}) {
  RawConnection c(address, source);
  RawResponse r;
  if (!c.Ok() || !c.Send(Post(length, fields) + std::string(length, 'x')) || !c.ReadResponse(&r)) {
    return 0;
  }
  return r.status;
}

ServerOptions Bounded() {
  ServerOptions opts;
  opts.admit = Anyone;
  opts.max_anonymous_body_bytes_per_sender = 256 << 10;
  opts.body_wait_timeout = 300ms;
  return opts;
}

// The front (here 127.0.0.2) passes on requests of many clients: each counts
// as the client it names beside the key, and a client that names itself
// without the key counts as what it is.
TEST(HttpSenderTest, TheFrontsClientsAreTheSendersNeverAClaim) {
  ServerOptions opts = Bounded();
  opts.front = TrustedFront{"X-Front-Key", "k3y-of-the-front", "X-Front-Client"};
  Running s(Answer, opts);
  const std::string front = "127.0.0.2";
  auto through = [](std::string client, std::string key = "k3y-of-the-front") {
    return std::vector<std::string>{"X-Front-Client: " + client, "X-Front-Key: " + key};
  };
  // One client behind the front, and one direct, each at its bound.
  auto behind = Holding(s.address, front, 240 << 10, 200 << 10, through("192.0.2.7"));
  auto direct = Holding(s.address, "127.0.0.3", 240 << 10, 200 << 10);
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> fields;
    int status;
  } cases[] = {
      {"the same client behind the front", front, through("192.0.2.7"), 503},
      {"another client behind the front", front, through("192.0.2.8"), 200},
      {"the front's own address, vouching for nobody", front, {}, 200},
      {"the full sender, claiming another client", "127.0.0.3", through("192.0.2.8", "guess"), 503},
      {"the full sender, claiming without a key", "127.0.0.3", {"X-Front-Client: 192.0.2.8"}, 503},
      {"the full sender, with the key twice",
       "127.0.0.3",
       {"X-Front-Client: 192.0.2.8", "X-Front-Key: guess", "X-Front-Key: k3y-of-the-front"},
       503},
      {"another sender, claiming the full client", "127.0.0.4",
       through("192.0.2.7", "k3y-of-the-frond"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf(s.address, c.source, 100 << 10, c.fields), c.status);
  }
  // Neither field reaches a handler, whoever sent it.
  for (const auto& fields : {through("192.0.2.7"), through("192.0.2.7", "guess")}) {
    RawConnection c(s.address, front);
    RawResponse r;
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/who", fields)) && c.ReadResponse(&r));
    EXPECT_EQ(r.body, "");
  }
}

// Without a trusted front nothing a client sends names another sender.
TEST(HttpSenderTest, WithoutAFrontTheFieldsAreNobodysWord) {
  Running s(Answer, Bounded());
  auto held = Holding(s.address, "127.0.0.3", 240 << 10, 200 << 10,
                      {"X-Front-Client: 192.0.2.7", "X-Front-Key: k3y-of-the-front"});
  EXPECT_EQ(StatusOf(s.address, "127.0.0.3", 100 << 10,
                     {"X-Front-Client: 192.0.2.8", "X-Front-Key: k3y-of-the-front"}),
            503);
  EXPECT_EQ(StatusOf(s.address, "127.0.0.4", 100 << 10), 200);
}

// Addresses of one /64 are one sender, and a neighbouring /64 another, a
// link-local /64 as any other: on loopback of a network namespace of the
// test's own, which may hold such addresses where the host's does not.
TEST(HttpSenderTest, TheAddressesOfOneSlash64AreOneSender) {
  steerd::testing::PrivateNetwork net;
  ASSERT_TRUE(net.status()) << net.status().error().Message();
  struct Case {
    const char* name;
    std::vector<std::string> holding;  // together at the /64's bound
    std::string same, neighbour;
  } cases[] = {
      {"unique local", {"fd7e:5e:1:2::1", "fd7e:5e:1:2::2"}, "fd7e:5e:1:2::3", "fd7e:5e:1:3::1"},
      {"link-local", {"fe80::a%lo", "fe80::b%lo"}, "fe80::c%lo", "fe80:0:0:1::a%lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> all = c.holding;
    all.push_back(c.same);
    all.push_back(c.neighbour);
    for (const auto& a : all) {
      auto st = net.AddLoopbackAddress(a.substr(0, a.find('%')), 64);
      ASSERT_TRUE(st) << st.error().Message();
    }
    Server server(Answer, Bounded());
    ASSERT_TRUE(server.Listen("[::1]:0"));
    server.Start();
    const std::string address = server.Addresses().at(0);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const auto& a : c.holding) held.push_back(Holding(address, a, 120 << 10, 110 << 10));
    EXPECT_EQ(StatusOf(address, c.same, 100 << 10), 503);
    EXPECT_EQ(StatusOf(address, c.neighbour, 100 << 10), 200);
  }
}

// An address the test adds to its network takes a connection at once, as
// the tests here count on: one still tentative, its duplicate detection not
// yet run by the kernel, refuses to be bound, which a busy machine showed.
TEST(HttpSenderTest, AnAddressAddedToTheNetworkIsUsableAtOnce) {
  steerd::testing::PrivateNetwork net;
  ASSERT_TRUE(net.status()) << net.status().error().Message();
  Server server(Answer, Bounded());
  ASSERT_TRUE(server.Listen("[::1]:0"));
  server.Start();
  for (int i = 0; i < 64; ++i) {
    std::string a = "fd7e:5e:2:" + std::to_string(i) + "::1";
    auto st = net.AddLoopbackAddress(a, 64);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(StatusOf(server.Addresses().at(0), a, 10), 200) << a;
  }
}

// Many senders, each holding all it may of the room without a credential
// (here broker forms of at most 8 KiB, chunked and never sent), with the
// room divided as the server divides it unless told otherwise: a form from
// another sender, coming after its header, still finds room.
TEST(HttpSenderTest, SixtyFourSendersAtTheirBoundLeaveRoom) {
  ServerOptions opts;
  opts.admit = Anyone;
  opts.body_plan = [](const Request&) { return BodyPlan{8 << 10}; };
  opts.body_wait_timeout = 2s;
  Running s(Answer, opts);
  const std::string silent = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 1; i <= 64; ++i) {
    // More than one sender keeps.
    for (int j = 0; j < 6; ++j) {
      auto c = std::make_unique<RawConnection>(s.address, "127.0.1." + std::to_string(i));
      ASSERT_TRUE(c->Ok() && c->Send(silent));
      held.push_back(std::move(c));
    }
  }
  std::this_thread::sleep_for(200ms);
  RawConnection c(s.address, "127.0.0.1");
  ASSERT_TRUE(c.Send(Post(1000)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(std::string(1000, 'x')));
  RawResponse r;
  ASSERT_TRUE(c.ReadResponse(&r));
  EXPECT_EQ(r.body, "read 1000");
}

// Requests without credentials share a room of their own: together they
// never take what a tenant's requests need, nor wait before them.
TEST(HttpSenderTest, AnonymousBodiesShareARoomOfTheirOwn) {
  ServerOptions opts = Bounded();
  opts.max_buffered_body_bytes = 2 << 20;
  opts.operator_body_bytes = 512 << 10;
  opts.anonymous_body_bytes = 512 << 10;
  Running s(Answer, opts);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    held.push_back(Holding(s.address, source, 250 << 10, 240 << 10));
  }
  // Another anonymous sender waits for that room, and is refused.
  auto start = Clock::now();
  auto waiting =
      std::async(std::launch::async, [&] { return StatusOf(s.address, "127.0.0.4", 100 << 10); });
  std::this_thread::sleep_for(50ms);
  // A tenant's body from the same address goes by it at once.
  EXPECT_EQ(StatusOf(s.address, "127.0.0.4", 300 << 10, {"X-Who: tenant"}), 200);
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_EQ(waiting.get(), 503);
  // Once one ends, its room is free again.
  ASSERT_TRUE(held[0]->Send(std::string(10 << 10, 's')));
  RawResponse r;
  ASSERT_TRUE(held[0]->ReadResponse(&r));
  EXPECT_EQ(r.body, "read " + std::to_string(250 << 10));
  EXPECT_EQ(StatusOf(s.address, "127.0.0.4", 100 << 10), 200);
}

}  // namespace
}  // namespace steerd::http
