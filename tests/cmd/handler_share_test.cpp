// What one tenant may hold of the daemon's handlers through the front door,
// behind the edge the daemon configures, with operators signed in: however
// it frames its long operations (no body, a declared byte, an empty chunked
// body, a body that trickles) and however slowly it reads its downloads, it
// holds its own part, and operators' archives, reseeds, deletions and
// listings, and another tenant's self-service calls, are served as ever.
// Its slow downloads hold neither the repository, which operators' deletions
// and the prune need, nor anything other tenants' downloads and pushes need,
// and each is either whole or visibly cut.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/front_stage.h"
#include "core/text.h"
#include "tenant/work_lock.h"

namespace steerd {
namespace {

using testing::FrontStage;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What an operator's request, or another tenant's, may take.
constexpr double kServedWithinMs = 20'000;

class HandlerShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto stage =
        FrontStage::Start({.operator_sign_in = true, .destructive = true, .backups = true});
    ASSERT_TRUE(stage) << stage.error().Message();
    stage_ = std::move(*stage).release();
  }
  static void TearDownTestSuite() { delete stage_; }
  void SetUp() override { ASSERT_NE(stage_, nullptr); }

  // Everyone else's requests while the tenant holds what it may, three
  // rounds of them: operators' long operations and listing, and another
  // tenant's listing of its backups and version report, through the edge
  // and directly.
  static void ExpectEveryoneElseServed() {
    const std::string other = "X-Vyr-Control-Token: " + stage_->OtherTenantTokens().at(0);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto answers = stage_->OperatorsLongOperations("r" + std::to_string(round) + Tag());
      for (bool via_edge : {true, false}) {
        answers.push_back(stage_->Call(via_edge, "GET", "/v1/tenants", {}, true, 30s));
        answers.push_back(stage_->Call(via_edge, "GET", "/v1/self/backups", {other}, false, 30s));
      }
      for (const auto& a : answers) {
        EXPECT_TRUE(a.status == 200 || a.status == 202) << a.probe << " answered " << a.status;
        EXPECT_LT(a.ms, kServedWithinMs) << a.probe;
      }
    }
  }

  // Names the operators' tenants apart from one test to the next.
  static std::string Tag() {
    static int n = 0;
    return std::string(1, static_cast<char>('a' + n++ % 26));
  }

  static FrontStage* stage_;
};

FrontStage* HandlerShareTest::stage_ = nullptr;

// The tenant deletes its own copy, whose work lock a pass holds (the test
// here), from more connections than there are handlers, each framing its
// request one of four ways through the edge and directly: it holds one
// long operation and its places and is refused the rest at once, and
// everyone else is served.
TEST_F(HandlerShareTest, ATenantsLongOperationsHoldItsPartHoweverFramed) {
  auto copy = stage_->CopyHeldByAPass("acme-framed");
  ASSERT_TRUE(copy) << copy.error().Message();

  const auto& framings = FrontStage::BodyFramings();
  const std::string head = "DELETE /v1/self/snapshot-instances/" + copy->id +
                           " HTTP/1.1\r\nHost: " + FrontStage::ControlHost() +
                           "\r\nX-Vyr-Control-Token: " + stage_->control_token() + "\r\n";
  std::atomic<int> next{0};
  std::mutex mu;
  // By framing and road: the answers by status, and the slowest refusal.
  std::map<std::string, std::map<int, int>> by_probe;
  std::map<std::string, double> slowest_refusal;
  FrontStage::Repeating tenant(28, [&] {
    const int i = next++;
    auto a = stage_->Framed(i / framings.size() % 2 == 0, head, framings[i % framings.size()]);
    std::lock_guard lock(mu);
    ++by_probe[a.probe][a.status];
    if (a.status == 503) slowest_refusal[a.probe] = std::max(slowest_refusal[a.probe], a.ms);
    return a;
  });
  std::this_thread::sleep_for(3s);
  ExpectEveryoneElseServed();
  tenant.Stop();
  copy->hold.Release();

  // Refused at once past its bound whatever the framing, every request
  // answered; the edge passes on a refusal of a body still under way
  // only once that body has come (eight bytes, a second each).
  ASSERT_EQ(by_probe.size(), 2 * framings.size());
  for (auto& [probe, statuses] : by_probe) {
    std::string seen;
    for (auto [status, n] : statuses) seen += fmt::format(" {}: {}", status, n);
    EXPECT_GT(statuses[503], 0) << probe << seen;
    EXPECT_EQ(statuses[0] + statuses[-1], 0) << probe << seen;
    const bool awaits_body = probe == "a body that trickles (edge)";
    EXPECT_LT(slowest_refusal[probe], awaits_body ? 12'000 : 2'000) << probe;
  }
}

// The request for a download of the archive, asking the server to close
// after its answer when `close`.
std::string DownloadRequest(const FrontStage::Archive& archive, bool close = false) {
  return "GET /v1/self/backups/" + archive.backup +
         "/archive HTTP/1.1\r\nHost: " + FrontStage::ControlHost() +
         "\r\nX-Vyr-Control-Token: " + archive.token + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Sixteen readers of one tenant's 30 MiB archive, half through the edge,
// each taking about 32 KiB a second: the tenant's two places in the spool
// are served at that pace, the rest are refused at once, and everyone else
// is served. Readers slower than the floor (a few bytes every three
// seconds) are let go: directly within a minute, through the edge once the
// edge's longer period has passed, their places given back; and the one
// through the edge, which asked the server to close after its answer, sees
// its answer cut short of its declared length.
TEST_F(HandlerShareTest, SlowReadersOfATenantsDownloadHoldItsPart) {
  auto archive = stage_->PushedArchive("dl", 30 << 20);
  ASSERT_TRUE(archive) << archive.error().Message() << stage_->Log();
  const std::string request = DownloadRequest(*archive);
  std::vector<std::unique_ptr<FrontStage::Reader>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<FrontStage::Reader>(*stage_, i % 2 == 0, request, 32 << 10));
  }
  std::this_thread::sleep_for(3s);
  ExpectEveryoneElseServed();
  std::map<int, int> statuses;
  for (auto& r : readers) {
    ++statuses[r->status()];
    EXPECT_FALSE(r->ended()) << "a reader at 32 KiB/s was cut";
  }
  EXPECT_EQ(statuses[200], 2);
  EXPECT_EQ(statuses[503], 14);
  readers.clear();

  // Two readers far below the floor take the tenant's places once the
  // others gave them back.
  std::vector<std::unique_ptr<FrontStage::Reader>> trickling;
  for (bool via_edge : {true, false}) {
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      auto r = std::make_unique<FrontStage::Reader>(*stage_, via_edge,
                                                    DownloadRequest(*archive, via_edge), 0);
      while (r->status() == 0 && !r->ended()) std::this_thread::sleep_for(50ms);
      if (r->status() == 200) {
        trickling.push_back(std::move(r));
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_EQ(trickling.size(), 2u);
  const auto begin = Clock::now();
  // A place comes back each time one of them is let go: a reader at 32
  // KiB/s takes the first, and the next is tried for until it too is served.
  auto served_again = [&] {
    while (Clock::now() - begin < 180s) {
      auto r = std::make_unique<FrontStage::Reader>(*stage_, false, request, 32 << 10);
      while (r->status() == 0 && !r->ended()) std::this_thread::sleep_for(50ms);
      if (r->status() == 200) return std::make_pair(std::move(r), Clock::now() - begin);
      std::this_thread::sleep_for(1s);
    }
    return std::make_pair(std::unique_ptr<FrontStage::Reader>(), Clock::now() - begin);
  };
  auto [first, directly] = served_again();
  ASSERT_TRUE(first);
  EXPECT_LT(directly, 45s) << "the direct reader far below the floor was let go late";
  auto [second, through_edge] = served_again();
  ASSERT_TRUE(second);
  EXPECT_LT(through_edge, 150s) << "the edge's reader far below the floor was let go late";

  FrontStage::Reader& cut = *trickling[0];
  cut.Hurry();
  ASSERT_TRUE(cut.Wait(60s));
  EXPECT_TRUE(cut.ended());
  EXPECT_EQ(cut.declared(), static_cast<int64_t>(archive->bytes)) << "no length to fall short of";
  EXPECT_LT(cut.got(), archive->bytes) << "a cut download arrived as a whole one";
}

// Readers taking 16 KiB a second, directly and through the edge, for
// longer than the edge's buffers hide and longer than its bursts are
// apart, then the rest as fast as it comes: each gets the whole archive,
// its declared length and its digest.
TEST_F(HandlerShareTest, ReadersAt16KiBASecondGetTheWholeArchive) {
  auto archive = stage_->PushedArchive("whole", 16 << 20);
  ASSERT_TRUE(archive) << archive.error().Message() << stage_->Log();
  std::vector<std::unique_ptr<FrontStage::Reader>> readers;
  for (bool via_edge : {true, false}) {
    readers.push_back(std::make_unique<FrontStage::Reader>(*stage_, via_edge,
                                                           DownloadRequest(*archive), 16 << 10));
  }
  std::this_thread::sleep_for(150s);
  for (auto& r : readers) {
    EXPECT_FALSE(r->ended()) << "a reader at 16 KiB/s was cut";
    r->Hurry();
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "through the edge" : "directly");
    const auto& r = *readers[i];
    ASSERT_TRUE(r.Wait(120s));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.declared(), static_cast<int64_t>(archive->bytes));
    EXPECT_TRUE(r.whole()) << r.got() << " of " << archive->bytes;
    EXPECT_EQ(r.digest(), archive->digest);
  }
}

// Slow downloads, directly and through the edge, beside an operator's
// permanent deletion of another tenant (which forgets its snapshots) and
// the repository's prune: each finishes as it does without them.
TEST_F(HandlerShareTest, SlowDownloadsLeaveTheRepositoryToDeletionsAndThePrune) {
  auto archive = stage_->PushedArchive("held", 8 << 20);
  ASSERT_TRUE(archive) << archive.error().Message() << stage_->Log();
  std::map<std::string, FrontStage::Archive> victims;
  for (const std::string slug : {"erased-alone", "erased-beside"}) {
    auto v = stage_->PushedArchive(slug, 64 << 10);
    ASSERT_TRUE(v) << v.error().Message();
    victims.emplace(slug, *v);
  }
  auto erase = [&](const std::string& slug) {
    return stage_->Call(
        true, "DELETE",
        "/v1/tenants/" + victims.at(slug).tenant + "/deployment?confirmSlug=" + slug, {}, true,
        90s);
  };
  // restic 0.14 tries a held repository only once: asked again, as the
  // daemon's upkeep does, every 2 s for up to 90 s. How long it took.
  auto prune = [&]() -> std::optional<std::chrono::milliseconds> {
    const auto begin = Clock::now();
    while (Clock::now() - begin < 90s) {
      auto out = stage_->Restic({"prune"});
      if (out) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
      if (out.error().Message().find("already locked") == std::string::npos) {
        ADD_FAILURE() << out.error().Message();
        return std::nullopt;
      }
      std::this_thread::sleep_for(2s);
    }
    return std::nullopt;
  };
  const auto erased_alone = erase("erased-alone");
  const auto pruned_alone = prune();
  ASSERT_TRUE(pruned_alone);

  std::vector<std::unique_ptr<FrontStage::Reader>> readers;
  for (bool via_edge : {true, false}) {
    readers.push_back(std::make_unique<FrontStage::Reader>(*stage_, via_edge,
                                                           DownloadRequest(*archive), 16 << 10));
  }
  std::this_thread::sleep_for(3s);
  const auto erased_beside = erase("erased-beside");
  const auto pruned_beside = prune();
  for (const auto& a : {erased_alone, erased_beside}) {
    EXPECT_TRUE(a.status == 200 || a.status == 202) << a.probe << " answered " << a.status;
  }
  EXPECT_LT(erased_beside.ms, 3 * erased_alone.ms + 10'000);
  ASSERT_TRUE(pruned_beside) << "the prune never found the repository free";
  EXPECT_LT(*pruned_beside, 3 * *pruned_alone + 10s);
  auto left = stage_->Restic(
      {"snapshots", "--json", "--tag", "tenant=" + victims.at("erased-beside").tenant});
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(TrimSpace(*left), "[]");
  for (auto& r : readers) {
    EXPECT_EQ(r->status(), 200);
    EXPECT_FALSE(r->ended()) << "a reader at 16 KiB/s was cut";
  }
}

// Two tenants each reading two downloads slowly: another tenant's downloads
// and a self-hosted tenant's pushes are answered as they are without them.
TEST_F(HandlerShareTest, SlowDownloadsLeaveOtherTenantsDownloadsAndPushesAsTheyWere) {
  // Large enough that the sockets' and the edge's buffers never hold all.
  std::vector<FrontStage::Archive> slow;
  for (const std::string slug : {"slow-a", "slow-b"}) {
    auto a = stage_->PushedArchive(slug, 30 << 20);
    ASSERT_TRUE(a) << a.error().Message() << stage_->Log();
    slow.push_back(*a);
  }
  auto quick = stage_->PushedArchive("quick", 1 << 20);
  ASSERT_TRUE(quick) << quick.error().Message();
  auto pusher = stage_->PushedArchive("pusher", 256 << 10);
  ASSERT_TRUE(pusher) << pusher.error().Message();
  const std::string token = "X-Vyr-Control-Token: " + quick->token;
  // Four rounds of the other tenants' requests: by request, their times and
  // statuses.
  auto rounds = [&](std::map<std::string, std::vector<double>>& ms,
                    std::map<std::string, std::map<int, int>>& statuses) {
    for (int round = 0; round < 4; ++round) {
      std::vector<FrontStage::Answer> answers;
      for (bool via_edge : {true, false}) {
        answers.push_back(stage_->Call(via_edge, "GET",
                                       "/v1/self/backups/" + quick->backup + "/archive", {token},
                                       false, 60s));
      }
      answers.push_back(stage_->Push(pusher->token, 256 << 10));
      for (const auto& a : answers) {
        ms[a.probe].push_back(a.ms);
        ++statuses[a.probe][a.status];
      }
    }
  };
  std::map<std::string, std::vector<double>> alone_ms, beside_ms;
  std::map<std::string, std::map<int, int>> alone, beside;
  rounds(alone_ms, alone);
  // Directly: the edge may take a whole archive into its buffers at once.
  std::vector<std::unique_ptr<FrontStage::Reader>> readers;
  for (const auto& a : slow) {
    for (int i = 0; i < 2; ++i) {
      readers.push_back(
          std::make_unique<FrontStage::Reader>(*stage_, false, DownloadRequest(a), 32 << 10));
    }
  }
  std::this_thread::sleep_for(3s);
  rounds(beside_ms, beside);
  for (const auto& [probe, by_status] : beside) {
    const int ok = probe == "push" ? 201 : 200;
    EXPECT_EQ(by_status.size(), 1u) << probe;
    EXPECT_EQ(by_status.begin()->first, ok) << probe;
    EXPECT_EQ(alone.at(probe).begin()->first, ok) << probe;
    auto slowest = [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    };
    EXPECT_LT(slowest(beside_ms.at(probe)), 3 * slowest(alone_ms.at(probe)) + 2'000) << probe;
  }
  for (auto& r : readers) {
    EXPECT_EQ(r->status(), 200);
    EXPECT_FALSE(r->ended()) << "a reader at 32 KiB/s was cut";
  }
}

}  // namespace
}  // namespace steerd
