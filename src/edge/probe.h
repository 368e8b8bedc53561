#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "db/route.h"
#include "edge/plan.h"
#include "metrics/sources.h"

namespace steerd::httpclient {
class Client;
}

namespace steerd::edge {

using LineLogger = std::function<void(std::string_view line)>;

struct EdgeProbeOptions {
  // The edge address every probe connects to; blank means "127.0.0.1:443".
  std::string Addr;
  // Skips certificate checks: the edge's internal authority is trusted
  // nowhere.
  bool Insecure = false;
  // Least time between two sweeps; 0 or less means 2 minutes.
  Duration Interval{};
  // Used when set; otherwise each sweep and each wait makes its own client.
  std::shared_ptr<const httpclient::Client> HTTP;
  std::shared_ptr<metrics::ProbeObserver> Observer;
  LineLogger Logger;
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// Checks through the edge itself that every routed host is served.
class EdgeProbe {
 public:
  explicit EdgeProbe(EdgeProbeOptions options = {});

  // One sweep over the routes, at most eight probes at a time, when the
  // interval has passed since the last one (the first always runs); the
  // observer then gets one result per route, in route order. Without an
  // observer and a logger nothing is probed.
  void ProbeIfDue(const Context& ctx, const std::vector<db::TenantRoute>& routes);

  // Returns once the edge answers the host's "/livez" with 200; gives up
  // after 15 seconds.
  Status AwaitRoute(const Context& ctx, std::string_view host) const;

  // The edge address probes connect to.
  std::string Addr() const;

 private:
  std::shared_ptr<const httpclient::Client> Client() const;
  metrics::ProbeResult ProbeRoute(const Context& ctx, const httpclient::Client& client,
                                  const db::TenantRoute& route) const;

  EdgeProbeOptions o_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_probe_;
};

// A client whose every connection goes to the edge address, with TLS for the
// host the request names, 5-second limits and no redirects followed.
std::shared_ptr<const httpclient::Client> NewEdgeProbeClient(std::string_view address,
                                                             bool insecure);

}  // namespace steerd::edge
