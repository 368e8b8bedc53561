// The liveness probe and one operation of the API front door while many
// slow clients are held open: stalled uploads (a header and a little of a
// body that never comes) and slow readers (a large answer never read).
// Prints the probe's latency and the operation's.
//   api_slow_clients [stalled uploads] [slow readers]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "api/front_door.h"
#include "http/server.h"
#include "support/api/raw_client.h"

int main(int argc, char** argv) {
  using namespace steerd;
  using Clock = std::chrono::steady_clock;
  int stalled = argc > 1 ? std::atoi(argv[1]) : 1000;
  int readers = argc > 2 ? std::atoi(argv[2]) : 1000;
  api::Operations ops;
  http::Handler door = api::FrontDoor(ops);
  http::ServerOptions opts;
  opts.direct = api::AnswersAtOnce;
  opts.body_plan = api::FrontDoorBodyPlan;
  opts.overloaded = api::WriteOverloaded;
  http::Server server(
      [&door](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/big") {
          (void)w.WriteOwned(std::string(256 * 1024, 'z'));
          return;
        }
        door(w, r);
      },
      opts);
  if (!server.Listen("127.0.0.1:0")) return 1;
  server.Start();
  std::string address = server.Addresses().at(0);

  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < stalled; ++i) {
    held.push_back(std::make_unique<testing::RawConnection>(address));
    held.back()->Send("POST /v1/tenants HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n{");
  }
  for (int i = 0; i < readers; ++i) {
    held.push_back(std::make_unique<testing::RawConnection>(address));
    held.back()->Send(testing::MakeRequest("GET", "/big"));
  }
  // Until every connection is accepted and every answer queued.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto time = [&](const char* path) {
    auto start = Clock::now();
    auto r = testing::RoundTrip(address, testing::MakeRequest("GET", path));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return std::make_pair(r.status, ms);
  };
  std::vector<double> probe;
  for (int i = 0; i < 200; ++i) probe.push_back(time("/livez").second);
  std::sort(probe.begin(), probe.end());
  auto op = time("/v1/tenants");
  std::printf("held open: %d stalled uploads, %d slow readers\n", stalled, readers);
  std::printf("GET /livez: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", probe[probe.size() / 2],
              probe[probe.size() * 99 / 100], probe.back());
  std::printf("GET /v1/tenants: status %d in %.2f ms\n", op.first, op.second);
  (void)server.Shutdown(Clock::now());
  return 0;
}
