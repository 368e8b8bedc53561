/*
 * Sends HTTPS requests through the edge's own address to learn which hosts it really serves. A
 * sweep over the routes runs when the interval has passed and hands its results to the observer,
 * while failures go to the logger; a separate wait polls one host until it answers. Both use the
 * same request helper, but only the sweep touches the mutex-guarded time of the last run, so a
 * wait never uses up a sweep.
 */
#include "edge/probe.h"

#include <fmt/core.h>

#include <condition_variable>
#include <thread>

#include "core/quote.h"
#include "core/text.h"
#include "httpclient/client.h"

namespace steerd::edge {
namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:443";
constexpr auto kDefaultInterval = std::chrono::minutes(2);
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kAwaitTimeout = std::chrono::seconds(15);
constexpr auto kAwaitPause = std::chrono::milliseconds(25);
constexpr int kParallelProbes = 8;

// A counting semaphore whose waiters can be woken by nothing but a release.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // The predicate is checked again on every wake-up, so a spurious one takes no slot and free_
  // never drops below zero.
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The URL keeps the routed host even when the client connects to the edge address, so the edge
// picks the site as it would for a visitor.
Result<httpclient::Response> Get(const Context& ctx, const httpclient::Client& client,
                                 std::string_view host, std::string_view path) {
  httpclient::Request req{"GET", fmt::format("https://{}{}", host, path), {}, ""};
  req.headers.Set("Host", host);
  return client.Do(ctx, req);
}

}  // namespace

std::shared_ptr<const httpclient::Client> NewEdgeProbeClient(std::string_view address,
                                                             bool insecure) {
  std::string_view addr = TrimSpace(address);
  httpclient::Options o;
  o.connect_to = std::string(addr.empty() ? kDefaultAddr : addr);
  o.connect_timeout = kProbeTimeout;
  o.timeout = kProbeTimeout;
  o.insecure_skip_verify = insecure;
  // A redirect is the route's own answer; following it would report on some other URL.
  o.follow_redirects = false;
  return std::make_shared<const httpclient::Client>(o);
}

EdgeProbe::EdgeProbe(EdgeProbeOptions options) : o_(std::move(options)) {}

std::string EdgeProbe::Addr() const {
  std::string_view addr = TrimSpace(o_.Addr);
  return std::string(addr.empty() ? kDefaultAddr : addr);
}

std::shared_ptr<const httpclient::Client> EdgeProbe::Client() const {
  return o_.HTTP ? o_.HTTP : NewEdgeProbeClient(o_.Addr, o_.Insecure);
}

void EdgeProbe::ProbeIfDue(const Context& ctx, const std::vector<db::TenantRoute>& routes) {
  if (!o_.Observer && !o_.Logger) return;
  {
    const auto now = o_.Now ? o_.Now() : std::chrono::steady_clock::now();
    const Duration interval = o_.Interval > Duration::zero() ? o_.Interval : kDefaultInterval;
    std::lock_guard lock(mu_);
    // With the default interval, a call 119 s after the last claim returns here and one at 120 s
    // sweeps.
    if (last_probe_ && now - *last_probe_ < interval) return;
    // Claimed before probing, so a long sweep does not start another.
    last_probe_ = now;
  }
  auto client = Client();
  std::vector<metrics::ProbeResult> results(routes.size());
  Slots slots(kParallelProbes);
  std::vector<std::jthread> tasks;
  tasks.reserve(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    // Taken on the calling thread before the task starts: with 20 routes, the ninth thread is not
    // created until one of the first eight probes is done. Each task writes only its own element
    // of results, so they need no lock.
    slots.Acquire();
    tasks.emplace_back([&, i] {
      results[i] = ProbeRoute(ctx, *client, routes[i]);
      slots.Release();
    });
  }
  tasks.clear();  // joins every task
  if (o_.Observer) o_.Observer->ObserveRouteProbes(results);
}

metrics::ProbeResult EdgeProbe::ProbeRoute(const Context& ctx, const httpclient::Client& client,
                                           const db::TenantRoute& route) const {
  metrics::ProbeResult out;
  out.Host = route.Host;
  auto probe_ctx = Context::WithTimeout(ctx, kProbeTimeout);
  auto resp = Get(probe_ctx, client, TrimSpace(route.Host), "/");
  if (!resp) {
    out.Err = resp.error();
  } else {
    out.StatusCode = resp->status;
    // A tenant's own 404 leaves Err unset, since the edge did route the request; the same 404 with
    // the catch-all header is a failure.
    if (resp->status >= 500) {
      out.Err = Error(fmt::format("HTTP {}", resp->status));
    } else if (resp->headers.Get(kUnroutedHeader) == kUnroutedValue) {
      // The edge's own catch-all: the host has no site (yet).
      out.Err = Error(fmt::format("HTTP {}: the edge routes no site for the host", resp->status));
    }
  }
  if (out.Err && o_.Logger) {
    o_.Logger(fmt::format("WARNING: route probe failed for {} via edge {} (upstream {}): {}",
                          Quote(route.Host), Addr(), route.UpstreamTarget, out.Err->Message()));
  }
  return out;
}

Status EdgeProbe::AwaitRoute(const Context& ctx, std::string_view host_in) const {
  std::string_view host = TrimSpace(host_in);
  if (host.empty()) return Fail("await route: no host");
  auto client = Client();
  auto wait = Context::WithTimeout(ctx, kAwaitTimeout);
  while (true) {
    auto resp = Get(wait, *client, host, "/livez");
    if (resp && resp->status == 200) return {};
    // Failed tries and answers other than 200 are repeated after 25 ms, until the 15 s are up or
    // the caller's context ends.
    if (!wait.SleepFor(kAwaitPause)) {
      return Wrap(*wait.Err(), fmt::format("the edge does not serve {}", host));
    }
  }
}

}  // namespace steerd::edge
