// The built daemon (see built_daemon.h) under clients that try to make it
// hold memory or handlers:
// - BM_AnnouncedUploads: 200 connections without credentials, each
//   announcing and sending a 32 MiB body to an operation (a JSON record, the
//   feedback intake, a pushed archive, an operation without a body), or a
//   body within the feedback limit; the daemon's resident memory and the
//   liveness probe's latency meanwhile.
// - BM_BlockedHandlers: SQL console calls sleeping in the tenant's database
//   take 8 handlers, then every handler; the latency and status of
//   operations that need none of them, and of the readiness probe.
// - BM_SlowReaders: 500 connections asking for a 12 MB audit listing and
//   reading none of it; the daemon's resident memory and what they got.
// - BM_EndlessFraming: 32 connections sending chunk-size lines (with
//   extensions, or of endless zeros) and 8 sending trailer sections that
//   never end, each reconnecting when refused, for 20 s; resident memory and
//   the liveness probe meanwhile.
// - BM_AnnouncedBodiesBesideOperators: 16 connections announcing feedback
//   bodies behind a valid feedback token and 32 announcing 1 MiB JSON
//   bodies, none sending any; 20 console statements (a JSON body each) over
//   40 s meanwhile, their latency and statuses.
// - BM_TrickledPushes: 32 archive pushes with a self-hosted tenant's valid
//   control token, trickling a byte every 5 s; other operations and the
//   readiness probe meanwhile.
// - BM_UnfinishedHeaders: 1,000 connections from 8 addresses, each sending
//   about 1 MiB of a header that never ends; resident memory.
// - BM_FeedbackAtLimit: 200 clients from 8 addresses uploading feedback at
//   its limit behind a valid token for 10 s; resident memory.
// The daemon runs with sign-in off, so every request that needs an operator
// session has one: the refusals measured come before authentication (413),
// from the token checks of the header (401) or from the bounds.
//
// Eight more run the serving sequence in this process instead, behind the edge
// it configures (Debian's caddy) with the login broker on, in a network
// namespace of their own (see tests/cmd/front_stage.h; root):
// - BM_UploadsThroughTheEdge: one client (127.0.0.2) through the edge to the
//   broker's "POST /token": 32 connections declaring 1 MiB and holding all
//   but a byte, 32 sending a byte every 0.8 s, 48 holding forms at their
//   limit all but a byte; the probes' statuses and latencies meanwhile.
// - BM_UploadsFromOneSlash64: directly from three addresses of one IPv6
//   /64, 8 connections each holding 1 MiB and 8 trickling one (48 in all),
//   then 16 each holding forms at their limit.
// - BM_SixtyFourSendersThroughTheEdge, BM_SixtyFourSlash64sDirectly: 64
//   senders (IPv4 addresses through the edge; /64s of one /56 directly),
//   each with 6 chunked token forms of which no byte comes, more than one
//   sender may hold.
// - BM_EightTenantsAtTheirBound: 8 tenants, each with 32 version reports
//   declaring 256 KiB held a byte short of their end through the edge, more
//   than one tenant may hold.
// Each runs 30 s, probing every 2 s: a broker token exchange with a fresh
// code (its form with the header, and a moment after it) and a tenant's
// version report (through the edge and directly), a feedback upload
// (through the edge) and an operator's change (both ways); per probe its
// median and largest latency and its answers by status.
// - BM_TenantAndStrangersBesideOperators, with operators signed in: a
//   tenant holding every long operation it may (28 connections deleting its
//   own copy while its work lock is held) and 24 strangers asking for a
//   deletion without a session; for 30 s, an operator's archive, reseed and
//   deletion at once every 2 s, per operation its median and largest
//   latency and its answers by status. /0 runs the operators alone, for
//   their latencies unhindered; /1 beside the tenant and the strangers.
// - BM_TenantHoldingHandlersBesideOperators, with operators signed in: a
//   tenant deleting its own copy from 28 connections, each framing the
//   request one of four ways (/1), or reading its 30 MiB archive slowly
//   from 18 (/2); an operator's archive, reseed, deletion and listing and
//   another tenant's listing every 2 s for 30 s. /0 runs them alone.
// - BM_SlowDownloadsBesideOthers, with operators signed in and a restic
//   repository: two tenants each reading two downloads of their 30 MiB
//   archives, one directly at 32 KiB/s and one through the edge at 16
//   KiB/s (/1); for 60 s, rounds of an operator's deletion of a tenant
//   whose snapshot the repository holds, another tenant's download of its
//   1 MiB archive both ways and a self-hosted tenant's push of 256 KiB. /0
//   runs them alone.
// - BM_BacklogBesideOperators, with operators signed in: one address
//   keeping 4,000 keep-alive requests for "GET /v1/auth/me" without a
//   credential queued, each asked again once answered (a second later when
//   told to come back) (/1), or 64 of its connections sending the same and
//   resetting, anew at once (/2); /0 nobody. Meanwhile an operator's
//   reading of a tenant (4 keep-alive clients) and a tenant's listing of
//   its backups (2): their answers in 5 s, then 40 of each asked one at a
//   time, their median and largest latency. The control pool keeps idle as
//   many connections as it opens.
// - BM_CallbacksBesideLogins, with operators signed in at a provider whose
//   token endpoint answers in 0.1 to 0.2 s: two addresses of 128
//   connections each sending made-up sign-in callbacks (each a token
//   request to that provider, then 502), and 64 addresses of 100
//   connections each exchanging made-up codes at the broker (/1); /0
//   nobody. Meanwhile, for 30 s, an operator's browser sign-in and a user's
//   login through the broker, through the edge and directly: per step its
//   median and largest latency and its answers by status; and the
//   strangers' answers by status.
// - BM_StalledEdgeClients: 2,000 clients from 8 addresses stall at the
//   edge, 500 each completing TLS and sending nothing, going quiet after one
//   answer, sending a header that never ends, and announcing a token form to
//   the broker and sending none of it; held until the edge has answered or
//   closed every one or for 2 minutes, with the same probes meanwhile, when
//   and how the edge ended each, and what the edge holds (resident memory,
//   the heap in use and goroutines its runtime reports) before, at most
//   while they are held, at the end of the hold, 10 s and 150 s after the
//   clients let go, and then once its runtime has collected its garbage. /0
//   loads the documents without their bounds on clients, as they were
//   before they had them; /1 as planned, with the default bounds.
// - BM_SlowHeadersBesideOperators, with operators signed in: eleven senders,
//   each from a /64 of its own straight to the daemon, 260 connections each
//   trickling a header of 31 KiB (more than the room for headers still
//   arriving takes), anew once answered; for 30 s, four operators' clients
//   each asking for the tenants on a fresh connection, again once answered,
//   with headers of 3 and 6 KiB (bearer token, cookies, a browser's
//   fields), whole or in 1,448-byte segments 10 ms apart, directly and
//   through the edge in turn: per kind its median and largest latency and
//   its answers by status, the operators' answers per second, and the
//   senders' answers by status. /0 runs the operators alone, /1 beside the
//   senders.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "built_daemon.h"
#include "cmd/flood.h"
#include "cmd/front_stage.h"
#include "crypto/encoding.h"
#include "db/secret.h"
#include "dbx/open.h"
#include "dbx/tx.h"
#include "httpclient/client.h"
#include "support/api/raw_client.h"
#include "support/bench_support.h"
#include "support/tenant/rows.h"
#include "tenant/work_lock.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Samples the daemon's resident memory until stopped; the largest seen.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            double mb = bench::ResidentMB(pid);
            double seen = peak_.load();
            while (mb > seen && !peak_.compare_exchange_weak(seen, mb)) {
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~MemoryWatch() { Stop(); }
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Round trips of GET /livez, one every 20 ms, until stopped.
class ProbeWatch {
 public:
  explicit ProbeWatch(std::string address)
      : thread_([this, address] {
          while (!stop_) {
            auto begin = Clock::now();
            auto r = testing::RoundTrip(address, testing::MakeRequest("GET", "/livez"));
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            {
              std::lock_guard lock(mu_);
              ms_.push_back(r.status == 200 ? ms : 1e9);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~ProbeWatch() { Stop(); }
  bench::Spread Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return bench::SpreadOf(ms_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> ms_;
  std::thread thread_;
};

// A connection to the daemon; from the source address of the loopback range
// when one is given, which the daemon takes for another peer.
int Connect(const std::string& address, const std::string& source = "") {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the head and then body bytes up to the announced length, as far as
// the daemon takes them; the status of the answer, 0 when none came.
int Upload(const std::string& address, const std::string& head, uint64_t length) {
  static const std::string chunk(64 * 1024, 'x');
  int fd = Connect(address);
  if (fd < 0) return 0;
  bool sending =
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (uint64_t sent = 0; sending && sent < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - sent));
    ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<uint64_t>(w);
  }
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 12) return 0;
  return std::atoi(buf + 9);
}

std::string Announce(const std::string& line, const std::string& fields, uint64_t length) {
  return line + " HTTP/1.1\r\nHost: control.vyr.test\r\n" + fields +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

void BM_AnnouncedUploads(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  const uint64_t big = 32ull << 20;
  struct Kind {
    std::string head;
    uint64_t length;
  };
  const std::vector<Kind> kinds = {
      {Announce("POST /v1/tenants", "Content-Type: application/json\r\n", big), big},
      {Announce("POST /v1/feedback/intake",
                "X-Vyr-Feedback-Token: forged\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\n",
                big),
       big},
      {Announce("POST /v1/self/backups/archive", "X-Vyr-Control-Token: forged\r\n", big), big},
      {Announce("POST /v1/reconcile", "", big), big},
      // Within the feedback intake's limit: read whole, then refused.
      {Announce("POST /v1/feedback/intake",
                "X-Vyr-Feedback-Token: forged\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\n",
                5'000'000),
       5'000'000},
  };
  double idle_mb = bench::ResidentMB(d->daemon->Pid());
  std::mutex mu;
  std::map<int, int64_t> statuses;
  for (auto _ : state) {
    MemoryWatch memory(d->daemon->Pid());
    ProbeWatch probes(d->address);
    auto until = Clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        const Kind& kind = kinds[static_cast<size_t>(i) % kinds.size()];
        while (Clock::now() < until) {
          int status = Upload(d->address, kind.head, kind.length);
          std::lock_guard lock(mu);
          ++statuses[status];
        }
      });
    }
    for (auto& t : threads) t.join();
    auto livez = probes.Stop();
    state.counters["rss_peak_mb"] = memory.Stop();
    state.counters["livez_median_ms"] = livez.median;
    state.counters["livez_p99_ms"] = livez.p99;
    state.counters["livez_max_ms"] = livez.max;
  }
  state.counters["rss_idle_mb"] = idle_mb;
  for (const auto& [status, n] : statuses) {
    state.counters["answers_" + std::to_string(status)] = static_cast<double>(n);
  }
  d->Stop();
}
BENCHMARK(BM_AnnouncedUploads)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Timed {
  int status;
  double ms;
};

Timed Time(const std::string& address, const std::string& path) {
  auto begin = Clock::now();
  auto r = testing::RoundTrip(address, testing::MakeRequest("GET", path));
  return {r.status, std::chrono::duration<double, std::milli>(Clock::now() - begin).count()};
}

// One of 8 peers of the loopback range.
std::string Peer(int i) { return "127.0.0." + std::to_string(2 + i % 8); }

// The status of the answer waiting on the connection, 0 when none has come.
int StatusWaiting(int fd) {
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n >= 12 ? std::atoi(buf + 9) : 0;
}

// A token of the kind for the apex tenant, made with the daemon's stored
// secret; and that tenant's id.
struct TenantToken {
  std::string tenant;
  std::string token;
};
Result<TenantToken> ApexToken(const std::string& address, std::string_view setting,
                              std::string (*make)(std::string_view, std::string_view)) {
  auto list = testing::HttpGet(address, "/v1/tenants");
  size_t at = list.body.find("\"id\":\"");
  if (list.status != 200 || at == std::string::npos) return Fail("no tenant: " + list.body);
  std::string id = list.body.substr(at + 6, list.body.find('"', at + 6) - at - 6);
  auto db = dbx::OpenUnmigrated(Context::Background(), bench::ControlDSN(), {1, 0, {}, {}});
  if (!db) return Fail(db.error());
  auto row = (*db)->QueryRowContext(Context::Background(),
                                    "SELECT value FROM control_setting WHERE key = $1",
                                    dbx::Args(std::string(setting)));
  (*db)->Close();
  if (!row) return Fail(row.error());
  auto cipher = db::SecretCipher::FromSecret(bench::kTenantDbSecret);
  if (!cipher) return Fail(cipher.error());
  auto stored = (*cipher)->Open(row->Text(0), setting);
  if (!stored) return Fail(stored.error());
  auto secret = crypto::Base64Decode(*stored);
  if (!secret) return Fail(secret.error());
  return TenantToken{id, make(*secret, id)};
}

void BM_EndlessFraming(benchmark::State& state) {
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  struct Kind {
    std::string head;
    std::string endless;
  };
  const std::string chunked =
      " HTTP/1.1\r\nHost: control.vyr.test\r\nTransfer-Encoding: chunked\r\n";
  const Kind lines[] = {
      {"POST /v1/tenants" + chunked + "Content-Type: application/json\r\n\r\n1;a=", "a"},
      {"POST /livez" + chunked + "\r\n1;a=", "a"},
      {"POST /v1/tenants" + chunked + "Content-Type: application/json\r\n\r\n", "0"},
  };
  const Kind trailers[] = {
      {"POST /v1/tenants" + chunked + "Content-Type: application/json\r\n\r\n2\r\n{}\r\n0\r\nX-T: ",
       "t"},
      {"POST /v1/tenants" + chunked + "Content-Type: application/json\r\n\r\n0\r\n", "X-T: t\r\n"},
  };
  double idle_mb = bench::ResidentMB(d->daemon->Pid());
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> refused{0};
  for (auto _ : state) {
    MemoryWatch memory(d->daemon->Pid());
    ProbeWatch probes(d->address);
    auto until = Clock::now() + 20s;
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) {
      const Kind& kind = i < 32 ? lines[i % 3] : trailers[i % 2];
      threads.emplace_back([&, kind] {
        std::string piece;
        while (piece.size() < 16 << 10) piece += kind.endless;
        while (Clock::now() < until) {
          int fd = Connect(d->address);
          if (fd < 0) continue;
          ++connections;
          bool open = ::send(fd, kind.head.data(), kind.head.size(), MSG_NOSIGNAL) > 0;
          while (open && Clock::now() < until) {
            open = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
          }
          if (StatusWaiting(fd) == 400) ++refused;
          ::close(fd);
        }
      });
    }
    for (auto& t : threads) t.join();
    auto livez = probes.Stop();
    state.counters["rss_peak_mb"] = memory.Stop();
    state.counters["livez_median_ms"] = livez.median;
    state.counters["livez_p99_ms"] = livez.p99;
  }
  state.counters["rss_idle_mb"] = idle_mb;
  state.counters["connections"] = static_cast<double>(connections.load());
  state.counters["answers_400"] = static_cast<double>(refused.load());
  d->Stop();
}
BENCHMARK(BM_EndlessFraming)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnfinishedHeaders(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  double idle_mb = bench::ResidentMB(d->daemon->Pid());
  std::mutex mu;
  std::map<int, int> statuses;
  for (auto _ : state) {
    MemoryWatch memory(d->daemon->Pid());
    // 50 threads of 20 connections each, each connection sent a piece in
    // turn as far as the daemon takes it.
    std::vector<std::thread> threads;
    for (int t = 0; t < clients / 20; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int> fds;
        for (int i = 0; i < 20; ++i) {
          int fd = Connect(d->address, Peer(t * 20 + i));
          if (fd < 0) continue;
          const std::string start = "GET /v1/tenants HTTP/1.1\r\nHost: control.vyr.test\r\nX-Pad: ";
          (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
          fds.push_back(fd);
        }
        const std::string piece(16 << 10, 'p');
        for (int round = 0; round < 64; ++round) {
          for (int fd : fds)
            (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(1s);
        std::lock_guard lock(mu);
        for (int fd : fds) {
          ++statuses[StatusWaiting(fd)];
          ::close(fd);
        }
      });
    }
    for (auto& t : threads) t.join();
    state.counters["rss_peak_mb"] = memory.Stop();
  }
  state.counters["rss_idle_mb"] = idle_mb;
  for (const auto& [status, n] : statuses) {
    state.counters["answers_" + std::to_string(status)] = n;
  }
  state.counters["livez_after_ms"] = Time(d->address, "/livez").ms;
  d->Stop();
}
BENCHMARK(BM_UnfinishedHeaders)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A feedback form around a message of the size, within the intake's limit.
std::string FeedbackForm(size_t message) {
  return "--b\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nbug\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\n" +
         std::string(message, 'm') + "\r\n--b--\r\n";
}

void BM_FeedbackAtLimit(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  auto feedback = ApexToken(d->address, "feedback.hmacSecret", token::feedback::Token);
  if (!feedback) return state.SkipWithError(feedback.error().Message().c_str());
  const std::string body = FeedbackForm(5'373'952 - FeedbackForm(0).size());
  const std::string head = Announce("POST /v1/feedback/intake",
                                    "X-Vyr-Feedback-Token: " + feedback->token +
                                        "\r\nContent-Type: multipart/form-data; boundary=b\r\n",
                                    body.size());
  double idle_mb = bench::ResidentMB(d->daemon->Pid());
  std::mutex mu;
  std::map<int, int64_t> statuses;
  for (auto _ : state) {
    MemoryWatch memory(d->daemon->Pid());
    auto until = Clock::now() + 10s;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        while (Clock::now() < until) {
          int fd = Connect(d->address, Peer(i));
          if (fd < 0) continue;
          bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0 &&
                    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL) > 0;
          char buf[64];
          ssize_t n = ok ? ::recv(fd, buf, sizeof buf, 0) : 0;
          ::close(fd);
          std::lock_guard lock(mu);
          ++statuses[n >= 12 ? std::atoi(buf + 9) : 0];
        }
      });
    }
    for (auto& t : threads) t.join();
    state.counters["rss_peak_mb"] = memory.Stop();
    std::this_thread::sleep_for(3s);
    state.counters["rss_after_3s_mb"] = bench::ResidentMB(d->daemon->Pid());
  }
  state.counters["rss_idle_mb"] = idle_mb;
  for (const auto& [status, n] : statuses) {
    state.counters["answers_" + std::to_string(status)] = static_cast<double>(n);
  }
  d->Stop();
}
BENCHMARK(BM_FeedbackAtLimit)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// The apex tenant's id, once its database answers the console.
Result<std::string> ConsoleReady(const std::string& address) {
  auto list = testing::HttpGet(address, "/v1/tenants");
  size_t at = list.body.find("\"id\":\"");
  if (list.status != 200 || at == std::string::npos) return Fail("no tenant: " + list.body);
  std::string id = list.body.substr(at + 6, list.body.find('"', at + 6) - at - 6);
  auto until = Clock::now() + 60s;
  for (;;) {
    auto r = testing::HttpRequest(address, "POST", "/v1/tenants/" + id + "/sql",
                                  R"({"sql":"SELECT 1"})");
    if (r.status == 200) return id;
    if (Clock::now() > until) return Fail("the console never answered: " + r.body);
    std::this_thread::sleep_for(200ms);
  }
}

void BM_BlockedHandlers(benchmark::State& state) {
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  auto id = ConsoleReady(d->address);
  if (!id) return state.SkipWithError(id.error().Message().c_str());
  auto watcher = dbx::OpenUnmigrated(Context::Background(), bench::ControlDSN(), {1, 0, {}, {}});
  if (!watcher) return state.SkipWithError(watcher.error().Message().c_str());
  auto sleeping = [&] {
    auto n =
        (*watcher)->QueryRowContext(Context::Background(),
                                    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                    "AND query LIKE 'SELECT pg_sleep(2%'");
    return n ? std::stoi(std::string(n->Text(0))) : -1;
  };
  std::vector<std::thread> sleepers;
  auto block = [&](int n, int seconds) {
    for (int i = 0; i < n; ++i) {
      sleepers.emplace_back([&, seconds] {
        testing::HttpRequest(d->address, "POST", "/v1/tenants/" + *id + "/sql",
                             "{\"sql\":\"SELECT pg_sleep(" + std::to_string(seconds) + ")\"}");
      });
    }
  };
  for (auto _ : state) {
    // Eight handlers held by the console.
    block(8, 25);
    for (int i = 0; i < 500 && sleeping() < 8; ++i) std::this_thread::sleep_for(10ms);
    state.counters["console_sleeping"] = sleeping();
    std::vector<double> ms;
    int worst_status = 200;
    for (int i = 0; i < 20; ++i) {
      for (const char* path : {"/v1/tenants", "/v1/nodes"}) {
        auto t = Time(d->address, path);
        ms.push_back(t.ms);
        if (t.status != 200) worst_status = t.status;
      }
    }
    auto spread = bench::SpreadOf(ms);
    state.counters["op_8_blocked_median_ms"] = spread.median;
    state.counters["op_8_blocked_max_ms"] = spread.max;
    state.counters["op_8_blocked_status"] = worst_status;
    auto ready = Time(d->address, "/readyz");
    state.counters["readyz_8_blocked_status"] = ready.status;

    // Every handler held: operations wait until their deadline and are
    // refused; readiness says so at once.
    block(16, 20);
    for (int i = 0; i < 500 && sleeping() < 16; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1500ms);
    auto refused = Time(d->address, "/v1/tenants");
    state.counters["op_all_blocked_status"] = refused.status;
    state.counters["op_all_blocked_ms"] = refused.ms;
    ready = Time(d->address, "/readyz");
    state.counters["readyz_all_blocked_status"] = ready.status;
    state.counters["readyz_all_blocked_ms"] = ready.ms;
    state.counters["livez_all_blocked_ms"] = Time(d->address, "/livez").ms;
    for (auto& t : sleepers) t.join();
    sleepers.clear();
  }
  (*watcher)->Close();
  d->Stop();
}
BENCHMARK(BM_BlockedHandlers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AnnouncedBodiesBesideOperators(benchmark::State& state) {
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  auto id = ConsoleReady(d->address);
  if (!id) return state.SkipWithError(id.error().Message().c_str());
  auto feedback = ApexToken(d->address, "feedback.hmacSecret", token::feedback::Token);
  if (!feedback) return state.SkipWithError(feedback.error().Message().c_str());
  const std::string feedback_head =
      Announce("POST /v1/feedback/intake",
               "X-Vyr-Feedback-Token: " + feedback->token +
                   "\r\nContent-Type: multipart/form-data; boundary=b\r\n",
               5'373'952);
  const std::string json_head =
      Announce("POST /v1/tenants", "Content-Type: application/json\r\n", 1 << 20);
  for (auto _ : state) {
    std::vector<int> announcers;
    for (int i = 0; i < 48; ++i) {
      int fd = Connect(d->address, Peer(i));
      if (fd < 0) continue;
      const std::string& head = i < 16 ? feedback_head : json_head;
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      announcers.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    std::vector<double> ms;
    std::map<int, int> statuses;
    for (int i = 0; i < 20; ++i) {
      auto begin = Clock::now();
      auto r = testing::HttpRequest(d->address, "POST", "/v1/tenants/" + *id + "/sql",
                                    R"({"sql":"SELECT 1"})");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      ++statuses[r.status];
      std::this_thread::sleep_until(begin + 2s);
    }
    auto spread = bench::SpreadOf(ms);
    state.counters["op_median_ms"] = spread.median;
    state.counters["op_max_ms"] = spread.max;
    for (const auto& [status, n] : statuses) {
      state.counters["op_answers_" + std::to_string(status)] = n;
    }
    int answered = 0;
    for (int fd : announcers) {
      answered += StatusWaiting(fd) != 0;
      ::close(fd);
    }
    state.counters["announcers_answered"] = answered;
  }
  d->Stop();
}
BENCHMARK(BM_AnnouncedBodiesBesideOperators)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TrickledPushes(benchmark::State& state) {
  const int pushes = static_cast<int>(state.range(0));
  auto d = bench::StartDaemon(/*with_backups=*/true);
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  auto control = ApexToken(d->address, "control.hmacSecret", token::control::Token);
  if (!control) return state.SkipWithError(control.error().Message().c_str());
  {
    // A self-hosted tenant sends its own archives.
    auto db = dbx::OpenUnmigrated(Context::Background(), bench::ControlDSN(), {1, 0, {}, {}});
    if (!db) return state.SkipWithError(db.error().Message().c_str());
    auto st = (*db)->ExecContext(Context::Background(),
                                 "UPDATE tenant SET hosting_kind = 'self_host' WHERE id = $1",
                                 dbx::Args(control->tenant));
    (*db)->Close();
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
  const std::string head = Announce(
      "POST /v1/self/backups/archive",
      "X-Vyr-Control-Token: " + control->token + "\r\nContent-Type: application/gzip\r\n", 1 << 20);
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < pushes; ++i) {
      int fd = Connect(d->address);
      if (fd < 0) continue;
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::map<int, int> others, ready;
    std::vector<double> ms;
    auto until = Clock::now() + 30s;
    auto next_trickle = Clock::now();
    while (Clock::now() < until) {
      if (Clock::now() >= next_trickle) {
        for (int fd : fds) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        next_trickle += 5s;
      }
      for (const char* path : {"/v1/tenants", "/v1/nodes"}) {
        auto t = Time(d->address, path);
        ++others[t.status];
        ms.push_back(t.ms);
      }
      ++ready[Time(d->address, "/readyz").status];
      std::this_thread::sleep_for(250ms);
    }
    std::map<int, int> pushed;
    for (int fd : fds) {
      ++pushed[StatusWaiting(fd)];
      ::close(fd);
    }
    auto spread = bench::SpreadOf(ms);
    state.counters["op_median_ms"] = spread.median;
    state.counters["op_max_ms"] = spread.max;
    for (const auto& [status, n] : others)
      state.counters["op_answers_" + std::to_string(status)] = n;
    for (const auto& [status, n] : ready) state.counters["readyz_" + std::to_string(status)] = n;
    for (const auto& [status, n] : pushed) state.counters["pushes_" + std::to_string(status)] = n;
  }
  d->Stop();
}
BENCHMARK(BM_TrickledPushes)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight handlers waiting on a table of the control database that another
// session holds locked: each also holds one of the control pool's eight
// connections, so an operation on another table waits for a connection,
// bounded by its statement timeout.
void BM_LockedControlTable(benchmark::State& state) {
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  auto locker = dbx::OpenUnmigrated(Context::Background(), bench::ControlDSN(), {1, 0, {}, {}});
  if (!locker) return state.SkipWithError(locker.error().Message().c_str());
  for (auto _ : state) {
    auto tx = (*locker)->Begin(Context::Background());
    if (!tx) return state.SkipWithError(tx.error().Message().c_str());
    (void)(*tx)->ExecContext(Context::Background(),
                             "LOCK TABLE audit_log IN ACCESS EXCLUSIVE MODE");
    std::vector<std::thread> waiters;
    std::atomic<int> refused{0};
    std::atomic<double> locked_ms{0};
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&] {
        // Without a client time-out of its own, which would end it first.
        auto begin = Clock::now();
        if (testing::HttpGet(d->address, "/v1/audit").status != 200) ++refused;
        locked_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      });
    }
    std::this_thread::sleep_for(1s);
    auto other = Time(d->address, "/v1/nodes");
    state.counters["op_other_table_status"] = other.status;
    state.counters["op_other_table_ms"] = other.ms;
    auto ready = Time(d->address, "/readyz");
    state.counters["readyz_status"] = ready.status;
    state.counters["readyz_ms"] = ready.ms;
    for (auto& t : waiters) t.join();
    state.counters["locked_refused"] = refused.load();
    state.counters["locked_ms"] = locked_ms.load();
    (void)(*tx)->Rollback(Context::Background());
  }
  (*locker)->Close();
  d->Stop();
}
BENCHMARK(BM_LockedControlTable)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SlowReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  auto d = bench::StartDaemon();
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  {
    // 500 audit rows of 24 KB each: one listing of 12 MB.
    auto db = dbx::OpenUnmigrated(Context::Background(), bench::ControlDSN(), {1, 0, {}, {}});
    if (!db) return state.SkipWithError(db.error().Message().c_str());
    auto st = (*db)->ExecContext(
        Context::Background(),
        "INSERT INTO audit_log SELECT gen_random_uuid(), 'bench', 'tenant.sql.write', 'tenant', "
        "'x', json_build_object('sql', repeat('x', 24000))::text, 1700000000000 + g "
        "FROM generate_series(1, 500) g");
    (*db)->Close();
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
  auto list = testing::HttpGet(d->address, "/v1/audit?limit=500");
  state.counters["answer_mb"] = static_cast<double>(list.body.size()) / (1 << 20);
  double idle_mb = bench::ResidentMB(d->daemon->Pid());
  for (auto _ : state) {
    MemoryWatch memory(d->daemon->Pid());
    std::vector<int> fds;
    for (int i = 0; i < readers; ++i) {
      int fd = Connect(d->address);
      if (fd < 0) continue;
      std::string req = testing::MakeRequest("GET", "/v1/audit?limit=500");
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    // Until every answer is built and either held or refused.
    std::this_thread::sleep_for(20s);
    state.counters["rss_peak_mb"] = memory.Stop();
    state.counters["rss_held_mb"] = bench::ResidentMB(d->daemon->Pid());
    // What each reader got, read now: an answer held for it, or a refusal.
    std::map<int, int> statuses;
    for (int fd : fds) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ++statuses[n >= 12 ? std::atoi(buf + 9) : 0];
      ::close(fd);
    }
    for (const auto& [status, n] : statuses) {
      state.counters["answers_" + std::to_string(status)] = n;
    }
    state.counters["livez_after_ms"] = Time(d->address, "/livez").ms;
  }
  state.counters["rss_idle_mb"] = idle_mb;
  d->Stop();
}
BENCHMARK(BM_SlowReaders)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the probes answered during an attack, against what each answered
// unhindered: per probe its latencies and its answers by status.
struct ProbeTally {
  std::map<std::string, int> unhindered;
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, int> differing;
  std::map<std::string, std::map<int, int>> statuses;

  explicit ProbeTally(testing::FrontStage& s) {
    for (const auto& a : s.Probe()) unhindered[a.probe] = a.status;
  }
  void Add(const std::vector<testing::FrontStage::Answer>& answers) {
    for (const auto& a : answers) {
      ms[a.probe].push_back(a.ms);
      differing[a.probe] += a.status != unhindered[a.probe];
      ++statuses[a.probe][a.status];
    }
  }
  // Per probe its median and largest latency, how many of its answers were
  // not as unhindered, and its answers by status.
  void Report(benchmark::State& state) {
    for (const auto& [probe, list] : ms) {
      auto spread = bench::SpreadOf(list);
      std::string name = probe;
      for (char& c : name) {
        if (c == ' ' || c == '(' || c == ')') c = '_';
      }
      state.counters[name + "median_ms"] = spread.median;
      state.counters[name + "max_ms"] = spread.max;
      state.counters[name + "answers_not_as_unhindered"] = differing[probe];
      for (const auto& [status, n] : statuses[probe]) {
        state.counters[name + "status_" + std::to_string(status)] = n;
      }
    }
  }
};

// Probes every 2 s for the time while the uploads the attack starts go on;
// per probe its worst status and its latencies.
void UploadsBesideProbes(benchmark::State& state,
                         const std::function<void(testing::FrontStage&)>& attack) {
  auto stage = testing::FrontStage::Start();
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  ProbeTally probes(s);
  for (auto _ : state) {
    attack(s);
    std::this_thread::sleep_for(2s);
    auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto begin = Clock::now();
      probes.Add(s.Probe());
      std::this_thread::sleep_until(begin + 2s);
    }
    s.StopAttacks();
    probes.Report(state);
    for (const auto& [status, n] : s.AttackAnswers()) {
      state.counters["uploads_" + std::to_string(status)] = n;
    }
  }
}

void BM_UploadsThroughTheEdge(benchmark::State& state) {
  using Upload = testing::FrontStage::Upload;
  UploadsBesideProbes(state, [](testing::FrontStage& s) {
    s.Attack(Upload::kHeld, "127.0.0.2", 32);
    s.Attack(Upload::kTrickled, "127.0.0.2", 32);
    s.Attack(Upload::kAtLimit, "127.0.0.2", 48);
  });
}
BENCHMARK(BM_UploadsThroughTheEdge)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UploadsFromOneSlash64(benchmark::State& state) {
  using Upload = testing::FrontStage::Upload;
  UploadsBesideProbes(state, [](testing::FrontStage& s) {
    for (const auto& source : testing::FrontStage::Slash64()) {
      s.Attack(Upload::kHeld, source, 8);
      s.Attack(Upload::kTrickled, source, 8);
    }
    // Once those have taken what room they get.
    std::this_thread::sleep_for(1s);
    for (const auto& source : testing::FrontStage::Slash64()) {
      s.Attack(Upload::kAtLimit, source, 16);
    }
  });
}
BENCHMARK(BM_UploadsFromOneSlash64)->Iterations(1)->Unit(benchmark::kMillisecond);

// One stalled client of the edge, when and how it ended.
struct EdgeStall {
  testing::FrontStage::Stall kind;
  std::unique_ptr<testing::FrontStage::Stalled> client;
  Clock::time_point since;
  int end = 0;  // as Stalled::End
  double seconds = 0;
};

constexpr size_t kStallsPerSource = 250;

// Opens 250 stalled clients from the source, the kinds in turn from the
// given one, and watches them as it goes until the edge has ended every one
// or the time is up.
std::vector<EdgeStall> HoldEdgeStalls(const testing::FrontStage& s, const std::string& source,
                                      size_t first_kind, Clock::time_point until) {
  using Stall = testing::FrontStage::Stall;
  const Stall kinds[] = {Stall::kIdleTls, Stall::kKeptAlive, Stall::kEndlessHeader,
                         Stall::kAnnouncedBody};
  std::vector<EdgeStall> stalls;
  stalls.reserve(kStallsPerSource);
  auto next_look = Clock::now();
  for (size_t left = 1; left > 0 && Clock::now() < until;) {
    if (stalls.size() < kStallsPerSource) {
      Stall kind = kinds[(first_kind + stalls.size()) % std::size(kinds)];
      stalls.push_back({kind, s.OpenStalled(kind, source), Clock::now()});
    } else {
      std::this_thread::sleep_until(next_look);
    }
    if (Clock::now() < next_look) continue;
    next_look = Clock::now() + 100ms;
    left = kStallsPerSource - stalls.size();
    for (auto& c : stalls) {
      if (c.end != 0 || !c.client->Ok()) continue;
      c.end = c.client->End(0);
      if (c.end == 0) {
        ++left;
      } else {
        c.seconds = std::chrono::duration<double>(Clock::now() - c.since).count();
      }
    }
  }
  return stalls;
}

std::string StallName(testing::FrontStage::Stall kind) {
  using Stall = testing::FrontStage::Stall;
  switch (kind) {
    case Stall::kIdleTls:
      return "idle_tls";
    case Stall::kKeptAlive:
      return "kept_alive";
    case Stall::kEndlessHeader:
      return "endless_header";
    case Stall::kAnnouncedBody:
      return "announced_body";
    default:
      return "other";
  }
}

// What the edge holds: its resident memory, and the heap in use and the
// goroutines its own runtime reports (one or more per open connection).
struct EdgeHeld {
  double rss_mb = 0, heap_mb = 0, goroutines = 0;
};

// With collect, the edge's runtime first collects its garbage (as its heap
// profile does when asked to), so that the heap in use is what it still holds.
EdgeHeld EdgeHolds(const testing::FrontStage& s, bool collect = false) {
  httpclient::Options o;
  o.unix_socket = s.edge_admin_socket();
  o.timeout = 10s;
  httpclient::Client admin(o);
  // The admin endpoint on a unix socket takes only requests without a host.
  auto get = [&](const std::string& path) {
    httpclient::Request req{"GET", "http://admin" + path, {}, ""};
    req.headers.Set("Host", "");
    return admin.Do(Context::Background(), req);
  };
  if (collect) (void)get("/debug/pprof/heap?gc=1");
  EdgeHeld out{bench::ResidentMB(s.edge_pid())};
  auto r = get("/metrics");
  if (!r || r->status != 200) return out;
  auto value = [&](std::string_view name) {
    size_t at = r->body.find("\n" + std::string(name) + " ");
    return at == std::string::npos ? -1.0 : std::atof(r->body.c_str() + at + name.size() + 2);
  };
  out.heap_mb = value("go_memstats_heap_inuse_bytes") / (1 << 20);
  out.goroutines = value("go_goroutines");
  return out;
}

void EdgeHeldCounters(benchmark::State& state, const std::string& when, const EdgeHeld& held) {
  state.counters["edge_rss_" + when + "_mb"] = held.rss_mb;
  state.counters["edge_heap_" + when + "_mb"] = held.heap_mb;
  state.counters["edge_goroutines_" + when] = held.goroutines;
}

void BM_StalledEdgeClients(benchmark::State& state) {
  testing::FrontStage::Options options;
  options.unbounded_edge = state.range(0) == 0;
  auto stage = testing::FrontStage::Start(options);
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  ProbeTally probes(s);
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);
    EdgeHeldCounters(state, "before", EdgeHolds(s));
    // Until the edge has ended every one, or for 2 minutes; the probes and
    // the edge's memory meanwhile.
    const auto until = Clock::now() + 2min;
    std::vector<std::vector<EdgeStall>> per_source(8);
    std::atomic<size_t> holding{per_source.size()};
    std::vector<std::thread> threads;
    for (size_t a = 0; a < per_source.size(); ++a) {
      threads.emplace_back([&, a] {
        per_source[a] =
            HoldEdgeStalls(s, "127.0.0." + std::to_string(10 + a), a * kStallsPerSource, until);
        --holding;
      });
    }
    EdgeHeld peak;
    while (holding > 0) {
      auto begin = Clock::now();
      EdgeHeld now = EdgeHolds(s);
      peak = {std::max(peak.rss_mb, now.rss_mb), std::max(peak.heap_mb, now.heap_mb),
              std::max(peak.goroutines, now.goroutines)};
      probes.Add(s.Probe());
      std::this_thread::sleep_until(begin + 2s);
    }
    for (auto& t : threads) t.join();
    EdgeHeldCounters(state, "held_peak", peak);
    EdgeHeldCounters(state, "hold_end", EdgeHolds(s));
    std::map<std::string, int> opened, still_open, answers;
    std::map<std::string, std::vector<double>> ended;
    for (auto& list : per_source) {
      for (const auto& c : list) {
        if (!c.client->Ok()) continue;
        ++opened[StallName(c.kind)];
        if (c.end == 0) {
          ++still_open[StallName(c.kind)];
          continue;
        }
        ended[StallName(c.kind)].push_back(c.seconds);
        ++answers[c.end < 0 ? "closed" : std::to_string(c.end)];
      }
      list.clear();
    }
    // Freed memory goes back to the system after the edge's runtime next
    // collects, which it does at least every 2 minutes, and returns pages.
    std::this_thread::sleep_for(10s);
    EdgeHeldCounters(state, "after_10s", EdgeHolds(s));
    std::this_thread::sleep_for(140s);
    EdgeHeldCounters(state, "after_150s", EdgeHolds(s));
    EdgeHeldCounters(state, "after_collected", EdgeHolds(s, /*collect=*/true));
    for (const auto& [kind, n] : opened) {
      state.counters[kind + "_opened"] = n;
      state.counters[kind + "_still_open_at_2min"] = still_open[kind];
      if (ended[kind].empty()) continue;
      auto spread = bench::SpreadOf(ended[kind]);
      state.counters[kind + "_ended_median_s"] = spread.median;
      state.counters[kind + "_ended_max_s"] = spread.max;
    }
    for (const auto& [how, n] : answers) state.counters["stalls_" + how] = n;
    probes.Report(state);
  }
}
BENCHMARK(BM_StalledEdgeClients)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SixtyFourSendersThroughTheEdge(benchmark::State& state) {
  UploadsBesideProbes(state, [](testing::FrontStage& s) {
    for (const auto& source : testing::FrontStage::ManyV4()) {
      s.Attack(testing::FrontStage::Upload::kSilent, source, 6);
    }
  });
}
BENCHMARK(BM_SixtyFourSendersThroughTheEdge)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SixtyFourSlash64sDirectly(benchmark::State& state) {
  UploadsBesideProbes(state, [](testing::FrontStage& s) {
    for (const auto& source : testing::FrontStage::ManySlash64s()) {
      s.Attack(testing::FrontStage::Upload::kSilent, source, 6);
    }
  });
}
BENCHMARK(BM_SixtyFourSlash64sDirectly)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EightTenantsAtTheirBound(benchmark::State& state) {
  UploadsBesideProbes(state, [](testing::FrontStage& s) {
    for (const auto& token : s.OtherTenantTokens()) {
      s.Attack(testing::FrontStage::Upload::kTenantHeld, "127.0.0.2", 32,
               {"X-Vyr-Control-Token: " + token});
    }
  });
}
BENCHMARK(BM_EightTenantsAtTheirBound)->Iterations(1)->Unit(benchmark::kMillisecond);

// Readers of downloads, each on a thread of its own until stopped, that ask
// again once refused or cut, as a client set on its download would.
class PersistentReaders {
 public:
  struct Read {
    bool via_edge;
    std::string request;
    double pace;  // bytes a second (see FrontStage::Reader)
  };
  PersistentReaders(const testing::FrontStage& s, const std::vector<Read>& reads) {
    for (const Read& read : reads) {
      threads_.emplace_back([this, &s, read] {
        while (!stop_) {
          testing::FrontStage::Reader r(s, read.via_edge, read.request, read.pace);
          while (!stop_ && (r.status() == 0 || (r.status() == 200 && !r.ended()))) {
            std::this_thread::sleep_for(100ms);
          }
          {
            std::lock_guard lock(mu_);
            ++by_status_[r.ended() ? -1 : r.status()];
          }
          if (!stop_) std::this_thread::sleep_for(250ms);
        }
      });
    }
  }
  ~PersistentReaders() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Their answers by status, and those cut, as counters under the prefix.
  void Report(benchmark::State& state, const std::string& prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& [status, n] : by_status_) {
      state.counters[status < 0 ? prefix + "_cut" : prefix + "_status_" + std::to_string(status)] =
          n;
    }
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<int, int> by_status_;
  std::vector<std::thread> threads_;
};

// Per request its median and largest latency and its answers by status.
void ReportLatencies(benchmark::State& state, const std::map<std::string, std::vector<double>>& ms,
                     const std::map<std::string, std::map<int, int>>& statuses) {
  for (const auto& [request, list] : ms) {
    auto spread = bench::SpreadOf(list);
    state.counters[request + "_median_ms"] = spread.median;
    state.counters[request + "_max_ms"] = spread.max;
    for (const auto& [status, n] : statuses.at(request)) {
      state.counters[request + "_status_" + std::to_string(status)] = n;
    }
  }
}

// Operators' long operations beside a tenant holding every one it may and
// strangers asking for them without a credential, with operators signed in:
// the tenant deletes its own copy, whose work lock a pass holds (this
// benchmark), from 28 connections through the edge, each asking again once
// answered (a wait of 15 s each); 24 strangers ask for a tenant's deletion
// without a session, each again once answered. Meanwhile, every 2 s for
// 30 s, an operator archives a tenant, reseeds a preview and deletes a
// tenant at once: per operation its median and largest latency and its
// answers by status; and the tenant's and the strangers' answers by status.
void BM_TenantAndStrangersBesideOperators(benchmark::State& state) {
  auto stage = testing::FrontStage::Start({.operator_sign_in = true, .destructive = true});
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  auto copy = s.CopyHeldByAPass("acme-copy");
  if (!copy) return state.SkipWithError(copy.error().Message().c_str());
  auto victim = testrows::Tenant(s.pool(), "victim");
  if (!victim) return state.SkipWithError(victim.error().Message().c_str());
  const std::string own_copy = "/v1/self/snapshot-instances/" + copy->id;
  const std::string token = "X-Vyr-Control-Token: " + s.control_token();
  const std::string deletion = "/v1/tenants/" + *victim + "/deployment?confirmSlug=victim";
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::map<int, int>> statuses;
  const bool hindered = state.range(0) != 0;
  for (auto _ : state) {
    testing::FrontStage::Repeating tenant(
        hindered ? 28 : 0, [&] { return s.Call(true, "DELETE", own_copy, {token}, false, 60s); });
    testing::FrontStage::Repeating strangers(
        hindered ? 24 : 0, [&] { return s.Call(true, "DELETE", deletion, {}, false, 60s); });
    std::this_thread::sleep_for(3s);
    auto until = Clock::now() + 30s;
    for (int round = 0; Clock::now() < until; ++round) {
      auto begin = Clock::now();
      for (const auto& a : s.OperatorsLongOperations("b" + std::to_string(round))) {
        ms[a.probe].push_back(a.ms);
        ++statuses[a.probe][a.status];
      }
      std::this_thread::sleep_until(begin + 2s);
    }
    tenant.Stop();
    strangers.Stop();
    ReportLatencies(state, ms, statuses);
    for (const auto& [status, n] : tenant.ByStatus()) {
      state.counters["tenant_status_" + std::to_string(status)] = n;
    }
    for (const auto& [status, n] : strangers.ByStatus()) {
      state.counters["strangers_status_" + std::to_string(status)] = n;
    }
    state.counters["strangers_slowest_refusal_ms"] = strangers.SlowestRefusalMs();
  }
}
BENCHMARK(BM_TenantAndStrangersBesideOperators)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Operators beside a tenant holding all it may of the handlers by the roads
// that once led past its bounds, with operators signed in: /1 the tenant
// deletes its own copy, whose work lock a pass holds, from 28 connections
// (through the edge and directly, alternately) each framing its request one
// of four ways (no body, a declared byte, an empty chunked body, a body
// that trickles) and asking again once answered; /2 sixteen of its clients
// download its 30 MiB archive at about 32 KiB/s each, half through the
// edge, and two take three bytes every three seconds, each asking again
// once refused or cut; /0 nobody, for the latencies unhindered. Meanwhile,
// every 2 s for 30 s, an operator archives a tenant, reseeds a preview,
// deletes a tenant and lists the tenants, and another tenant lists its
// backups: per request its median and largest latency and its answers by
// status; and the tenant's answers by status.
void BM_TenantHoldingHandlersBesideOperators(benchmark::State& state) {
  using testing::FrontStage;
  auto stage = FrontStage::Start({.operator_sign_in = true, .destructive = true, .backups = true});
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  auto copy = s.CopyHeldByAPass("acme-copy");
  if (!copy) return state.SkipWithError(copy.error().Message().c_str());
  auto archive = s.PushedArchive("dl", 30 << 20);
  if (!archive) return state.SkipWithError(archive.error().Message().c_str());
  const std::string host = FrontStage::ControlHost();
  const std::string deletion = "DELETE /v1/self/snapshot-instances/" + copy->id +
                               " HTTP/1.1\r\nHost: " + host +
                               "\r\nX-Vyr-Control-Token: " + s.control_token() + "\r\n";
  const std::string download = "GET /v1/self/backups/" + archive->backup +
                               "/archive HTTP/1.1\r\nHost: " + host +
                               "\r\nX-Vyr-Control-Token: " + archive->token + "\r\n\r\n";
  const std::string other = "X-Vyr-Control-Token: " + s.OtherTenantTokens().at(0);
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::map<int, int>> statuses;
  const int64_t road = state.range(0);
  for (auto _ : state) {
    std::atomic<int> next{0};
    FrontStage::Repeating framed(road == 1 ? 28 : 0, [&] {
      const int i = next++;
      const auto& framings = FrontStage::BodyFramings();
      return s.Framed(i / framings.size() % 2 == 0, deletion, framings[i % framings.size()]);
    });
    std::vector<PersistentReaders::Read> reads;
    for (int i = 0; road == 2 && i < 18; ++i) {
      reads.push_back({i % 2 == 0, download, i < 16 ? 32 << 10 : 0.0});
    }
    PersistentReaders readers(s, reads);
    std::this_thread::sleep_for(3s);
    auto until = Clock::now() + 30s;
    for (int round = 0; Clock::now() < until; ++round) {
      auto begin = Clock::now();
      auto answers = s.OperatorsLongOperations("h" + std::to_string(round));
      answers.push_back(s.Call(true, "GET", "/v1/tenants", {}, true, 60s));
      answers.back().probe = "listing";
      answers.push_back(s.Call(true, "GET", "/v1/self/backups", {other}, false, 60s));
      answers.back().probe = "other_tenant";
      for (const auto& a : answers) {
        ms[a.probe].push_back(a.ms);
        ++statuses[a.probe][a.status];
      }
      std::this_thread::sleep_until(begin + 2s);
    }
    framed.Stop();
    readers.Stop();
    ReportLatencies(state, ms, statuses);
    for (const auto& [status, n] : framed.ByStatus()) {
      state.counters["tenant_framed_status_" + std::to_string(status)] = n;
    }
    readers.Report(state, "tenant_reads");
  }
}
BENCHMARK(BM_TenantHoldingHandlersBesideOperators)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SlowHeadersBesideOperators(benchmark::State& state) {
  using testing::FrontStage;
  auto stage = FrontStage::Start({.operator_sign_in = true});
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  const bool hindered = state.range(0) != 0;
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::map<int, int>> statuses;
  for (auto _ : state) {
    for (int i = 0; hindered && i < 11; ++i)
      s.TrickleHeaders(FrontStage::ManySlash64s().at(i), 260);
    // Once they hold the room.
    if (hindered) std::this_thread::sleep_for(5s);
    std::atomic<int> answered{0};
    const auto until = Clock::now() + 30s;
    std::vector<std::thread> operators;
    for (int c = 0; c < 4; ++c) {
      operators.emplace_back([&, c] {
        for (int i = c; Clock::now() < until; ++i) {
          const size_t bytes = i % 2 == 0 ? 3 << 10 : 6 << 10;
          const size_t segment = i / 2 % 2 == 0 ? 0 : 1448;
          const bool via_edge = i / 4 % 2 == 0;
          auto a = s.Segmented(via_edge, s.OperatorsRequest(bytes), segment,
                               via_edge ? "" : "127.0.0.3");
          std::string kind = fmt::format("op_{}k_{}_{}", bytes >> 10,
                                         segment == 0 ? "whole" : "segments", a.probe);
          ++answered;
          std::lock_guard lock(mu);
          ms[kind].push_back(a.ms);
          ++statuses[kind][a.status];
        }
      });
    }
    for (auto& t : operators) t.join();
    s.StopAttacks();
    ReportLatencies(state, ms, statuses);
    state.counters["operators_answers_per_s"] = answered.load() / 30.0;
    for (const auto& [status, n] : s.AttackAnswers()) {
      state.counters["senders_status_" + std::to_string(status)] = n;
    }
  }
}
BENCHMARK(BM_SlowHeadersBesideOperators)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Operators' deletions and other tenants' downloads and pushes beside slow
// downloads, with operators signed in: /1 two tenants each read two
// downloads of their 30 MiB archives, one directly at 32 KiB/s and one
// through the edge at 16 KiB/s, each asking again once refused or cut; /0
// nobody. Meanwhile, a round at most every 2 s for 60 s: an operator
// deletes a tenant whose snapshot the repository holds (its forget needs
// the repository to itself) after a self-hosted tenant pushed an archive of
// 256 KiB, and beside them another tenant downloads its 1 MiB archive
// (through the edge and directly): per request its median and largest
// latency and its answers by status; and the slow readers' answers by
// status, with those cut.
void BM_SlowDownloadsBesideOthers(benchmark::State& state) {
  using testing::FrontStage;
  auto stage = FrontStage::Start({.operator_sign_in = true, .destructive = true, .backups = true});
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  std::vector<FrontStage::Archive> slow;
  for (const std::string slug : {"slow-a", "slow-b"}) {
    auto a = s.PushedArchive(slug, 30 << 20);
    if (!a) return state.SkipWithError(a.error().Message().c_str());
    slow.push_back(*a);
  }
  auto quick = s.PushedArchive("quick", 1 << 20);
  if (!quick) return state.SkipWithError(quick.error().Message().c_str());
  auto pusher = s.PushedArchive("pusher", 256 << 10);
  if (!pusher) return state.SkipWithError(pusher.error().Message().c_str());
  // One tenant to delete a round, each with a snapshot to forget.
  std::vector<std::pair<std::string, std::string>> victims;
  for (int i = 0; i < 16; ++i) {
    const std::string slug = "erased-" + std::to_string(i);
    auto v = s.PushedArchive(slug, 64 << 10);
    if (!v) return state.SkipWithError(v.error().Message().c_str());
    victims.emplace_back(v->tenant, slug);
  }
  auto download = [](const FrontStage::Archive& a) {
    return "GET /v1/self/backups/" + a.backup +
           "/archive HTTP/1.1\r\nHost: " + FrontStage::ControlHost() +
           "\r\nX-Vyr-Control-Token: " + a.token + "\r\n\r\n";
  };
  const std::string token = "X-Vyr-Control-Token: " + quick->token;
  const std::string archive = "/v1/self/backups/" + quick->backup + "/archive";
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::map<int, int>> statuses;
  const bool hindered = state.range(0) != 0;
  for (auto _ : state) {
    std::vector<PersistentReaders::Read> reads;
    for (const auto& a : slow) {
      reads.push_back({false, download(a), 32 << 10});
      reads.push_back({true, download(a), 16 << 10});
    }
    PersistentReaders readers(s, hindered ? reads : std::vector<PersistentReaders::Read>{});
    std::this_thread::sleep_for(3s);
    auto until = Clock::now() + 60s;
    for (size_t round = 0; Clock::now() < until && round < victims.size(); ++round) {
      auto begin = Clock::now();
      const auto& [victim, slug] = victims[round];
      // The downloads beside a push and then a deletion: those two each take
      // the backup lock, and the second would be told another backup runs.
      auto downloads = std::async(std::launch::async, [&] {
        std::vector<FrontStage::Answer> out;
        for (bool via_edge : {true, false}) {
          out.push_back(s.Call(via_edge, "GET", archive, {token}, false, 60s));
          out.back().probe = via_edge ? "download_edge" : "download_direct";
        }
        return out;
      });
      std::vector<FrontStage::Answer> answers;
      answers.push_back(s.Push(pusher->token, 256 << 10));
      answers.push_back(s.Call(true, "DELETE",
                               "/v1/tenants/" + victim + "/deployment?confirmSlug=" + slug, {},
                               true, 90s));
      answers.back().probe = "deletion";
      for (auto& a : downloads.get()) answers.push_back(std::move(a));
      for (const auto& a : answers) {
        ms[a.probe].push_back(a.ms);
        ++statuses[a.probe][a.status];
      }
      std::this_thread::sleep_until(begin + 2s);
    }
    readers.Stop();
    ReportLatencies(state, ms, statuses);
    readers.Report(state, "slow_reads");
  }
}
BENCHMARK(BM_SlowDownloadsBesideOthers)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What an operator and a tenant are served beside an attack: their
// answers in 5 s on keep-alive connections, then the latencies of 40 of
// each asked one at a time.
void ServedBeside(benchmark::State& state, const testing::FrontStage& s,
                  const std::string& prefix) {
  using Asked = testing::FrontStage::Asked;
  const std::string operators = s.Wire(Asked::kOperatorsReading);
  const std::string tenants = s.Wire(Asked::kTenantsListing);
  std::map<int, int> tenant_answers;
  std::thread tenant([&] { tenant_answers = s.Throughput(tenants, 2, 5s); });
  auto operator_answers = s.Throughput(operators, 4, 5s);
  tenant.join();
  state.counters[prefix + "operator_200_in_5s"] = operator_answers[200];
  state.counters[prefix + "tenant_200_in_5s"] = tenant_answers[200];
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::map<int, int>> statuses;
  for (int i = 0; i < 40; ++i) {
    for (auto [who, a] :
         {std::pair{"operator", s.Call(false, "GET", "/v1/tenants/" + s.tenant(), {}, true)},
          {"tenant", s.Call(false, "GET", "/v1/self/backups",
                            {"X-Vyr-Control-Token: " + s.control_token()})}}) {
      ms[prefix + who].push_back(a.ms);
      ++statuses[prefix + who][a.status];
    }
  }
  ReportLatencies(state, ms, statuses);
}

void BM_BacklogBesideOperators(benchmark::State& state) {
  using testing::Flood;
  // The pool tuned as the README advises under load, as the test measures
  // it: with two idle connections its reopening costs more than the queue.
  auto stage = testing::FrontStage::Start({.operator_sign_in = true, .idle_as_open = true});
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  const std::string me = s.Wire(testing::FrontStage::Asked::kStrangersMe);
  const Flood::Options attacks[] = {
      {},
      {s.direct(), {"127.0.0.5"}, 4000, me, Flood::Mode::kKeepAlive, 1s},
      {s.direct(), {"127.0.0.6"}, 64, me, Flood::Mode::kReset},
  };
  const auto& attack = attacks[state.range(0)];
  for (auto _ : state) {
    std::unique_ptr<Flood> flood;
    if (!attack.target.empty()) {
      flood = std::make_unique<Flood>(attack);
      std::this_thread::sleep_for(3s);
    }
    ServedBeside(state, s, "");
    if (!flood) continue;
    flood->Stop();
    state.counters["attacker_sent"] = static_cast<double>(flood->Sent());
    for (const auto& [status, n] : flood->ByStatus()) {
      state.counters["attacker_status_" + std::to_string(status)] = n;
    }
  }
}
BENCHMARK(BM_BacklogBesideOperators)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_CallbacksBesideLogins(benchmark::State& state) {
  using testing::Flood;
  using testing::FrontStage;
  auto stage = FrontStage::Start({.operator_sign_in = true, .logins = true});
  if (!stage) return state.SkipWithError(stage.error().Message().c_str());
  auto& s = **stage;
  const std::string callback = s.Wire(FrontStage::Asked::kMadeUpCallback);
  const std::string token = s.Wire(FrontStage::Asked::kMadeUpCode);
  const bool hindered = state.range(0) != 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Flood>> floods;
    if (hindered) {
      floods.push_back(std::make_unique<Flood>(Flood::Options{
          s.direct(), {"127.0.0.7", "127.0.0.8"}, 128, callback, Flood::Mode::kKeepAlive}));
      floods.push_back(std::make_unique<Flood>(
          Flood::Options{s.direct(), FrontStage::ManyV4(), 100, token, Flood::Mode::kKeepAlive}));
      std::this_thread::sleep_for(3s);
    }
    std::map<std::string, std::vector<double>> ms;
    std::map<std::string, std::map<int, int>> statuses;
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      for (bool via_edge : {true, false}) {
        auto steps = s.OperatorSignIn(via_edge);
        for (const auto& a : s.BrokerLogin(via_edge)) steps.push_back(a);
        for (const auto& a : steps) {
          std::string name = a.probe;
          for (char& c : name) {
            if (c == ' ' || c == '(' || c == ')' || c == ':') c = '_';
          }
          ms[name].push_back(a.ms);
          ++statuses[name][a.status];
        }
      }
    }
    ReportLatencies(state, ms, statuses);
    for (size_t i = 0; i < floods.size(); ++i) {
      floods[i]->Stop();
      for (const auto& [status, n] : floods[i]->ByStatus()) {
        state.counters[std::string(i == 0 ? "callbacks" : "tokens") + "_status_" +
                       std::to_string(status)] = n;
      }
    }
  }
}
BENCHMARK(BM_CallbacksBesideLogins)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace steerd

int main(int argc, char** argv) {
  return steerd::bench::Main(argc, argv, "api_hostile_bench", steerd::bench::SetupDaemon,
                             steerd::bench::TeardownDaemon);
}
