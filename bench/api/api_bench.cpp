// In-process costs of the API layer: routing, binding and dispatch of one
// request through the front door, and encoding a record.

#include <benchmark/benchmark.h>

#include "api/front_door.h"
#include "api/records_json.h"
#include "http/server.h"
#include "support/api/raw_client.h"

namespace steerd::api {
namespace {

// Collects an answer in memory.
class MemoryWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  // Only the first status counts, as on a real connection. Zero stands for "nothing written yet",
  // which HeaderWritten relies on.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // A body without a status implies 200. If a handler has already set 501, the call changes
  // nothing.
  Status Write(std::string_view b) override {
    WriteHeader(200);
    body_.append(b);
    return {};
  }
  Status Flush() override { return {}; }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override {}
  void CloseAfterResponse() override {}
  // Needed between iterations: a status left over from the last request would make WriteHeader
  // ignore the next one, and the body would keep growing.
  void Reset() {
    headers_ = http::Headers();
    status_ = 0;
    body_.clear();
  }

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// The request is built inside the timed loop, so its string copies, target split and body
// allocation count towards the result. The handler and the writer are made once, outside it.
void Serve(benchmark::State& state, const std::string& method, const std::string& target) {
  Operations ops;
  http::Handler handler = FrontDoor(ops);
  MemoryWriter w;
  for (auto _ : state) {
    http::Request r;
    r.method = method;
    r.target = target;
    http::SplitTarget(target, &r.path, &r.raw_query);
    r.body = std::make_shared<http::StringBody>("");
    w.Reset();
    handler(w, r);
    benchmark::DoNotOptimize(w.StatusCode());
  }
}

void BM_Livez(benchmark::State& state) { Serve(state, "GET", "/livez"); }
void BM_NotConfigured(benchmark::State& state) { Serve(state, "GET", "/v1/tenants?limit=5"); }
void BM_TenantPath(benchmark::State& state) {
  Serve(state, "GET", "/v1/tenants/0190f5a2-7c3e-7a11-8b2c-0123456789ab/deployment");
}

void BM_EncodeTenantList(benchmark::State& state) {
  TenantList list;
  for (int i = 0; i < state.range(0); ++i) {
    list.items.push_back(Tenant{.created_at = InstantFromMillis(1709618828123),
                                .display_name = "Acme <Corp>",
                                .hosting_kind = "hosted",
                                .kind = "tenant",
                                .slug = "acme",
                                .state = "active",
                                .updated_at = InstantFromMillis(1709618829000)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(EncodeRecord(list));
  // Makes the rate records per second, not lists: with Arg(100), each iteration counts as 100.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The whole stack over loopback: each benchmark thread is one keep-alive
// connection sending requests one after another, so the rate is requests per
// second over all connections and the time per iteration is the latency.
const std::string& LoopbackServer() {
  // Function-local statics are initialised once even when all 64 threads arrive together, so they
  // share one server. They are destroyed in reverse order, so the operations outlive the server
  // built from them.
  static Operations ops;
  static http::Server server(FrontDoor(ops));
  // Port 0 lets the system choose a free port, so the address can only be read once Listen has
  // bound it.
  static const std::string address = [] {
    (void)server.Listen("127.0.0.1:0");
    server.Start();
    return server.Addresses().at(0);
  }();
  return address;
}

void Loopback(benchmark::State& state, const std::string& target, int want_status) {
  const std::string& address = LoopbackServer();
  testing::RawConnection c(address);
  std::string request = testing::MakeRequest("GET", target);
  testing::RawResponse r;
  for (auto _ : state) {
    // The status is checked too, so that a quick wrong answer can't pass for a fast one.
    if (!c.Send(request) || !c.ReadResponse(&r) || r.status != want_status) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LoopbackLivez(benchmark::State& state) { Loopback(state, "/livez", 200); }
void BM_LoopbackNotConfigured(benchmark::State& state) { Loopback(state, "/v1/tenants", 501); }

// Real time matters here: CPU time would leave out what a thread spends waiting for its answer,
// and inflate the rate.
BENCHMARK(BM_LoopbackLivez)->Threads(64)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LoopbackNotConfigured)->Threads(64)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Livez);
BENCHMARK(BM_NotConfigured);
BENCHMARK(BM_TenantPath);
BENCHMARK(BM_EncodeTenantList)->Arg(1)->Arg(100);

}  // namespace
}  // namespace steerd::api

BENCHMARK_MAIN();
