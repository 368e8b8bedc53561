/*
 * Times small in-process helpers: making an id, checking and minting tokens, flattening log text
 * and collapsing repeated messages. Inputs are built before the timed loop, so their cost stays
 * out of the figures, and results go to DoNotOptimize so the compiler cannot drop the work. The
 * two collapse benchmarks keep one object across iterations, so they time calls on state left by
 * earlier ones.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/collapse.h"
#include "core/id.h"
#include "core/text.h"
#include "token/controltoken.h"
#include "token/service.h"

namespace steerd {
namespace {

void BM_NewID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewID());
}
BENCHMARK(BM_NewID);

void BM_ControlTokenVerify(benchmark::State& state) {
  const std::string secret(32, '\x42');
  const std::string token = token::control::Token(secret, "0190f1c2-7a3b-7c4d-8e5f-0123456789ab");
  for (auto _ : state) benchmark::DoNotOptimize(token::control::Verify(secret, token));
}
BENCHMARK(BM_ControlTokenVerify);

void BM_Mint(benchmark::State& state) {
  token::Request req;
  req.key = std::string(64, 'a');
  req.subject = "urn:vyr:service:steerd";
  req.claims = {"backup:write"};
  req.id = "control-replay";
  // Read once, so the clock call is not timed and each iteration mints from the same request.
  req.now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(token::Mint(req));
}
BENCHMARK(BM_Mint);

void BM_FlattenLogValue(benchmark::State& state) {
  const std::string text =
      "restart unit vyr-tenant-a@acme.service:\n  exit status 1\n\tJob for unit failed "
      "because the control process exited with error code.";
  for (auto _ : state) benchmark::DoNotOptimize(FlattenLogValue(text));
}
BENCHMARK(BM_FlattenLogValue);

void BM_RepeatCollapseObserve(benchmark::State& state) {
  RepeatCollapse c;
  Error err("dial tcp 127.0.0.1:5432: connect: connection refused");
  for (auto _ : state) benchmark::DoNotOptimize(c.Observe(&err));
}
BENCHMARK(BM_RepeatCollapseObserve);

// Observe with the map holding range(0) keys, cycling through them: the
// expiry scan makes each call linear in the keys held.
void BM_KeyedRepeatCollapseObserve(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  KeyedRepeatCollapse c;
  std::vector<std::string> names;
  for (int i = 0; i < keys; i++) names.push_back("preview-" + std::to_string(i));
  // Observes each name once untimed, so the loop starts with the map filled.
  for (const auto& n : names) c.Observe(n, "keep: branch still exists");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Observe(names[i], "keep: branch still exists"));
    // With 64 keys, i runs from 0 to 63 and returns to 0. An Arg must be at least 1, since
    // names[i] is read before this check.
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_KeyedRepeatCollapseObserve)->Arg(1)->Arg(64)->Arg(512);

}  // namespace
}  // namespace steerd

BENCHMARK_MAIN();
