// The API front door with no operation implemented, on a loopback port, for
// load tests: every operation answers 501, the liveness probe 200.
//   api_bench_server [address] [workers]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/front_door.h"
#include "core/memory.h"
#include "http/server.h"

int main(int argc, char** argv) {
  using namespace steerd;
  ReturnLargeBlocksWhenFreed();
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::ServerOptions opts;
  if (argc > 2) opts.workers = std::atoi(argv[2]);
  opts.direct = api::AnswersAtOnce;
  opts.body_plan = api::FrontDoorBodyPlan;
  opts.overloaded = api::WriteOverloaded;
  api::Operations ops;
  http::Server server(api::FrontDoor(ops), opts);
  if (auto st = server.Listen(address); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  server.Start();
  std::printf("%s\n", server.Addresses().at(0).c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
