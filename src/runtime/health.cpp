/*
 * Polls a URL until it answers with a 2xx status, the time allowed runs out or the context ends.
 */
#include <fmt/core.h>

#include <algorithm>

#include "core/duration.h"
#include "runtime/workload_config.h"

namespace steerd::runtime {

Status HTTPHealth(const Context& ctx, std::shared_ptr<const httpclient::Client> client,
                  const std::string& url, std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  if (!client) {
    httpclient::Options opts;
    opts.timeout = seconds(5);
    client = std::make_shared<const httpclient::Client>(opts);
  }
  // Zero or a negative timeout means the default of 60 seconds, not a single try.
  if (timeout <= nanoseconds::zero()) timeout = seconds(60);
  const auto deadline = steady_clock::now() + timeout;
  nanoseconds wait = milliseconds(25);
  while (true) {
    if (auto s = ctx.Check(); !s) return s;
    Error attempt("no attempt");
    auto res = client->Do(ctx, {.url = url});
    if (!res) {
      attempt = res.error();
    } else if (res->status >= 200 && res->status <= 299) {
      return {};
    } else {
      attempt = Error(fmt::format("status {}", res->status));
    }
    const auto now = steady_clock::now();
    // Checked after the request, so even a very short timeout gets one attempt, and the error
    // returned wraps what the last attempt met.
    if (now >= deadline) {
      return Wrap(attempt, "not healthy within " + FormatDuration(timeout));
    }
    if (!ctx.SleepFor(std::min<nanoseconds>(deadline - now, wait))) {
      return Fail(*ctx.Err());
    }
    // Waits run 25, 50, 100, 200, 400 and 800 ms, then 1 s each; the sleep above is cut to the
    // time left, which allows a last try at the deadline.
    wait = std::min<nanoseconds>(wait * 2, seconds(1));
  }
}

}  // namespace steerd::runtime
