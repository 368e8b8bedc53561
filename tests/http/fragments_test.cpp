// Requests fed to the server over a socket in fragments of every size, so that
// each of its reads ends at another place of the framing: chunk-size lines,
// extensions, chunk data, trailers and the next request. What it answers
// must not depend on where the fragments end, and what it holds for the
// connection must stay within its bound whatever arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "http/running.h"
#include "http/server.h"
#include "support/api/raw_client.h"

namespace steerd::http {
namespace {

using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using namespace std::chrono_literals;

// A read buffer, a read ahead of a body and its room: far below what the
// endless cases send.
constexpr uint64_t kHeldBound = 256 << 10;

void EchoPath(ResponseWriter& w, Request& r) {
  auto body = ReadAll(*r.body, 1 << 20);
  (void)w.Write(r.path + " " + (body ? *body : body.error().Message()));
}

// Sends bytes in fragments of the size, noting the most the server held.
bool SendInFragments(RawConnection& c, std::string_view bytes, size_t fragment,
                     const Server& server, uint64_t* most) {
  for (size_t at = 0; at < bytes.size(); at += fragment) {
    if (!c.Send(bytes.substr(at, fragment))) return false;
    *most = std::max(*most, server.HeldBytes());
  }
  return true;
}

// The server's count is of all its connections: one refused just before may
// still be dropping what its client sent, for up to two seconds.
void AwaitNothingHeld(const Server& server) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.HeldBytes() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
}

std::string ChunkedRequest(std::string_view path) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=value;quoted=\"a;b\"\r\nhello\r\n"
         "1\r\n \r\n"
         "0000005\r\nworld\r\n"
         "0;last\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n";
}

TEST(HttpFragmentsTest, ChunkedRequestsReadTheSameWhereverTheirFragmentsEnd) {
  Running s(EchoPath);
  const std::string twice = ChunkedRequest("/a") + ChunkedRequest("/b");
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 64; ++n) sizes.push_back(n);
  for (size_t n : {size_t{97}, size_t{128}, size_t{255}, size_t{256}, size_t{1000}, twice.size()})
    sizes.push_back(n);
  uint64_t most = 0;
  for (size_t fragment : sizes) {
    SCOPED_TRACE(fragment);
    RawConnection c(s.address);
    ASSERT_TRUE(SendInFragments(c, twice, fragment, s.server, &most));
    for (const char* path : {"/a", "/b"}) {
      RawResponse r;
      ASSERT_TRUE(c.ReadResponse(&r));
      EXPECT_EQ(r.body, std::string(path) + " hello world");
    }
  }
  EXPECT_LT(most, kHeldBound);
}

TEST(HttpFragmentsTest, FramingThatNeverEndsIsHeldWithinItsBoundInFragmentsOfAnySize) {
  ServerOptions opts;
  opts.body_plan = [](const Request&) { return BodyPlan{1 << 20}; };
  Running s(EchoPath, opts);
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char fill;
  } cases[] = {
      {"extension", "3;e=", 'e'},
      {"size", "1", '0'},
      {"trailer", "0\r\nX-T: ", 't'},
      {"between chunks", "2\r\nab\r\n3;x=", 'x'},
  };
  for (const auto& c : cases) {
    for (size_t fragment : {1, 7, 512, 4096, 65536}) {
      SCOPED_TRACE(std::string(c.name) + " in fragments of " + std::to_string(fragment));
      AwaitNothingHeld(s.server);
      RawConnection conn(s.address);
      uint64_t most = 0;
      ASSERT_TRUE(conn.Send(head + c.start));
      // Twice the bound of a framing line in the small fragments, a megabyte in
      // the large: the server refuses it somewhere along the way.
      const size_t total = fragment < 512 ? 20 << 10 : 1 << 20;
      (void)SendInFragments(conn, std::string(total, c.fill), fragment, s.server, &most);
      RawResponse r;
      ASSERT_TRUE(conn.ReadResponse(&r));
      EXPECT_EQ(r.status, 400);
      EXPECT_LT(most, kHeldBound);
    }
  }
}

}  // namespace
}  // namespace steerd::http
