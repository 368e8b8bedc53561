// File answers: sent by the loop from a file that may still be filling once
// the handler has returned, their length declared so that one cut short
// shows it; their slow readers hold no handler and none of the memory kept
// for answers; and their clients are kept to the floor, through a trusted
// front over a longer period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/running.h"
#include "http/server.h"
#include "http/who_sent.h"
#include "support/api/raw_client.h"
#include "support/http/growing_file.h"

namespace steerd::http {
namespace {

using steerd::testing::GrowingFile;
using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;
using steerd::testing::RoundTrip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A view of a shared file for one answer that notes when the server lets
// go of it: the answer ended, whole or cut.
class NotedView final : public FileBody {
 public:
  NotedView(std::shared_ptr<GrowingFile> file, std::function<void()> released)
      : file_(std::move(file)), released_(std::move(released)) {}
  ~NotedView() override { released_(); }
  int fd() const override { return file_->fd(); }
  Filled Ready() const override { return file_->Ready(); }
  void OnFilled(uint64_t seen, std::function<void()> wake) override {
    file_->OnFilled(seen, std::move(wake));
  }

 private:
  std::shared_ptr<GrowingFile> file_;
  std::function<void()> released_;
};

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  for (auto until = Clock::now() + within; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The handler returns while the file still fills: the loop sends each part
// as it comes, under the declared length, and the connection goes on after
// a whole answer; a file that fails cuts the answer short of that length
// and ends the connection. A handler that fails after handing its file over
// answers 500 without it.
TEST(HttpFileAnswerTest, AFileIsSentAsItFillsAndOneThatFailsIsVisiblyCut) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the file fails" : "the file fills");
    auto file = std::make_shared<GrowingFile>(3 << 20);
    ASSERT_TRUE(file->Ok());
    file->Fill(100 << 10);
    std::atomic<int> returned{0};
    Running s([&](ResponseWriter& w, Request& r) {
      if (r.path == "/next") return (void)w.Write("next");
      w.Header().Set("Content-Type", "application/zip");
      EXPECT_TRUE(w.SendFile(file, file->length()));
      if (r.path == "/fails") throw std::runtime_error("after the file");
      ++returned;
    });
    RawConnection c(s.address);
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/file")));
    ASSERT_TRUE(Eventually([&] { return returned == 1; }, 5s));
    std::thread filler([&] {
      for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(20ms);
        if (fails && i == 6) return file->Fail();
        file->Fill(256 << 10);
      }
    });
    RawResponse r;
    ASSERT_TRUE(c.ReadResponse(&r));
    filler.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/zip");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(file->length()));
    EXPECT_FALSE(r.chunked);
    const std::string whole = file->Whole();
    if (fails) {
      EXPECT_FALSE(r.complete);
      EXPECT_LT(r.body.size(), whole.size());
      EXPECT_EQ(r.body, whole.substr(0, r.body.size()));
      EXPECT_TRUE(c.PeerClosed());
      continue;
    }
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.body == whole) << r.body.size() << " of " << whole.size();
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/fails")));
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/next")));
    ASSERT_TRUE(c.ReadResponse(&r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "next");
  }
}

// Clients that go away in the middle of their files, with what was sent
// to them unread (their kernel answers with a reset): each ends only its
// own answer, whatever the loop was doing when it learnt, and the process
// goes on serving whole answers.
TEST(HttpFileAnswerTest, ClientsGoneMidFileEndOnlyTheirAnswers) {
  auto file = std::make_shared<GrowingFile>(16 << 20);
  ASSERT_TRUE(file->Ok());
  file->Fill(file->length());
  Running s([&](ResponseWriter& w, Request&) { (void)w.SendFile(file, file->length()); });
  for (int round = 0; round < 8; ++round) {
    std::vector<std::unique_ptr<RawConnection>> gone;
    for (int i = 0; i < 16; ++i) {
      gone.push_back(std::make_unique<RawConnection>(s.address));
      ASSERT_TRUE(gone.back()->Send(MakeRequest("GET", "/")));
    }
    for (auto& c : gone) EXPECT_GT(c->Drop(64 << 10, 5000), 0);
    gone.clear();
  }
  RawResponse r = RoundTrip(s.address, MakeRequest("GET", "/"), 20s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == file->Whole());
}

// One tenant's many readers that take nothing of their file answers hold
// none of its handlers and none of the room answers waiting for clients
// share: the tenant, operators and an answer held in memory are served as
// ever, and each reader can still take its whole answer.
TEST(HttpFileAnswerTest, SlowReadersOfFilesHoldNoHandlerNorHeldAnswerBytes) {
  auto file = std::make_shared<GrowingFile>(24 << 20);
  ASSERT_TRUE(file->Ok());
  file->Fill(file->length());
  ServerOptions opts;
  opts.admit = WhoSent;
  opts.workers = 4;
  opts.handler_wait_timeout = 1s;
  opts.max_held_answer_bytes = 1 << 20;
  opts.answer_wait_timeout = 500ms;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/file") return (void)w.SendFile(file, file->length());
        if (r.path == "/memory") return (void)w.Write(std::string(4 << 20, 'm'));
        (void)w.Write("quick");
      },
      opts);
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(std::make_unique<RawConnection>(s.address));
    ASSERT_TRUE(readers.back()->Send(
        MakeRequest("GET", "/file", {"X-Who: tenant-a", "Connection: close"})));
  }
  // What the readers' buffers take arrives; the rest waits in their files.
  for (auto& r : readers) EXPECT_GT(r->Drop(1, 5000), 0);
  struct Case {
    const char* path;
    const char* who;
    size_t bytes;
  } cases[] = {
      {"/quick", "tenant-a", 5},
      {"/file", "tenant-a", 24 << 20},
      {"/quick", "operator", 5},
      // Past the held bound alone, and held only because nothing else is.
      {"/memory", "operator", 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.path);
    const auto begin = Clock::now();
    RawResponse r =
        RoundTrip(s.address, MakeRequest("GET", c.path, {std::string("X-Who: ") + c.who}), 20s);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), c.bytes);
    EXPECT_LT(Clock::now() - begin, 5s);
  }
  for (auto& r : readers) {
    long got = 0;
    for (long n; (n = r->Drop(1 << 20, 5000)) > 0;) got += n;
    EXPECT_GE(got, 24 << 20);
  }
}

// Readers of file answers, each from a connection of its own, as the floor
// judges them: one that takes a burst every few seconds, longer apart than
// the floor's period, keeps its answer through the trusted front, which
// shows what its clients take in bursts, and is cut directly; one that
// takes nothing is let go after the front's longer period through it, and
// after the floor's own directly.
TEST(HttpFileAnswerTest, TheFloorJudgesFileAnswersThroughTheFrontOverItsLongerPeriod) {
  auto file = std::make_shared<GrowingFile>(96 << 20);
  ASSERT_TRUE(file->Ok());
  file->Fill(file->length());
  ServerOptions opts;
  opts.answer_floor_bytes = 64 << 10;
  opts.answer_floor_period = 2s;
  opts.front_file_floor_period = 8s;
  opts.front = TrustedFront{"X-Front-Key", "k3y-of-the-front", "X-Front-Client"};
  std::mutex mu;
  std::map<std::string, Clock::time_point> released;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        std::string name(r.headers.Get("X-Name"));
        auto view = std::make_shared<NotedView>(file, [&mu, &released, name] {
          std::lock_guard lock(mu);
          released[name] = Clock::now();
        });
        (void)w.SendFile(view, file->length());
      },
      opts);
  const std::vector<std::string> through = {"X-Front-Client: 192.0.2.7",
                                            "X-Front-Key: k3y-of-the-front"};
  struct Reader {
    std::string name;
    bool via_front;
    bool bursts;  // a burst of 1 MiB every 5 s, else nothing
    std::unique_ptr<RawConnection> c;
  };
  std::vector<Reader> readers;
  for (bool via_front : {true, false}) {
    for (bool bursts : {true, false}) {
      Reader r{std::string(via_front ? "front" : "direct") + (bursts ? " bursts" : " stalls"),
               via_front, bursts, std::make_unique<RawConnection>(s.address)};
      auto fields = via_front ? through : std::vector<std::string>{};
      fields.push_back("X-Name: " + r.name);
      ASSERT_TRUE(r.c->Send(MakeRequest("GET", "/", fields)));
      readers.push_back(std::move(r));
    }
  }
  const auto begin = Clock::now();
  for (int round = 1; round <= 4; ++round) {
    std::this_thread::sleep_until(begin + round * 5s);
    for (auto& r : readers) {
      for (long left = r.bursts ? 1 << 20 : 0, n; left > 0 && (n = r.c->Drop(left, 500)) > 0;) {
        left -= n;
      }
    }
  }
  auto after = [&](const std::string& name) -> std::optional<std::chrono::milliseconds> {
    std::lock_guard lock(mu);
    auto it = released.find(name);
    if (it == released.end()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(it->second - begin);
  };
  EXPECT_FALSE(after("front bursts")) << "a reader above the floor was cut through the front";
  auto front_stalled = after("front stalls");
  ASSERT_TRUE(front_stalled);
  EXPECT_GE(*front_stalled, 8s);
  EXPECT_LT(*front_stalled, 12s);
  auto direct_stalled = after("direct stalls");
  ASSERT_TRUE(direct_stalled);
  EXPECT_LT(*direct_stalled, 4s);
  auto direct_bursts = after("direct bursts");
  ASSERT_TRUE(direct_bursts);
  EXPECT_LT(*direct_bursts, 9s);
  readers.clear();
  EXPECT_TRUE(Eventually([&] { return after("front bursts").has_value(); }, 5s));
}

}  // namespace
}  // namespace steerd::http
