// The stand-in tenant daemon keeps the contract the runtime's tests rely on:
// readiness and watchdog notifications, health, the dump of what it was
// given, and a seed run with a settable outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "httpclient/client.h"
#include "runtime/systemd/command.h"
#include "support/runtime/temp_dir.h"
#include "support/runtime/user_manager.h"

using steerd::Context;
using steerd::runtime::systemd::Command;
using steerd::runtime::systemd::ExecCommander;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The build must define STEERD_BINARY_DIR as a string literal. The tests start the built program
// as a process of its own, so it has to be built before they run.
const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";

// A given environment replaces the inherited one wholly, so PATH has to be put back by hand.
std::vector<std::string> EnvWith(std::vector<std::string> extra) {
  extra.push_back("PATH=/usr/bin:/bin");
  return extra;
}

// Without the variable the seed run succeeds just as with 0; with 3 the status must come through
// in the error text.
TEST(StandinTest, SeedExitsWithTheOutcomeAsked) {
  struct Case {
    std::vector<std::string> env;
    bool ok;
    std::string failure;
  } cases[] = {
      {{}, true, ""},
      {{"STANDIN_SEED_EXIT=0"}, true, ""},
      {{"STANDIN_SEED_EXIT=3"}, false, "exit status 3"},
  };
  for (const auto& c : cases) {
    ExecCommander exec;
    auto r = exec.Run(Context::Background(), Command{kStandin,
                                                     {"seed", "-base-url", "http://127.0.0.1:8101",
                                                      "-force", "-scale", "medium"},
                                                     EnvWith(c.env),
                                                     {}});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Message());
    if (r) {
      // The output names the flags in a fixed order, not in the order given, and shows -force as
      // force=1.
      EXPECT_EQ(*r, "seed base-url=http://127.0.0.1:8101 scale=medium force=1\n");
    } else {
      EXPECT_THAT(r.error().Message(), HasSubstr(c.failure));
    }
  }
}

// Plays the part of systemd: it owns the notification socket, starts the daemon on a thread and
// reads its messages, then asks it over HTTP what it was given.
TEST(StandinTest, ServesReportsReadinessKeepsTheWatchdogAndDumpsItsInputs) {
  steerd::testing::TempDir dir;
  const std::string sock_path = dir / "notify";
  // A datagram socket keeps messages apart, so one recv gives one notification. It is bound before
  // the daemon starts, so the first message has somewhere to go.
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves a closing zero, as the address was zeroed
  // above.
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A daemon that stays silent makes recv give up after ten seconds, so the test fails instead of
  // hanging.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string ini = dir / "config.ini";
  std::ofstream(ini) << "[server]\nx = 1\n";
  // The port is picked beforehand because the test must know it to send its requests.
  const int port = steerd::testing::FreeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto ctx = Context::WithCancel(Context::Background());
  steerd::Result<std::string> run = steerd::Fail("not run");
  std::thread daemon([&] {
    ExecCommander exec;
    // Run returns when the daemon ends, hence the thread. The watchdog period of 200000
    // microseconds is 0.2 seconds, short enough to see several beats. The ODD value has quotes and
    // a dollar sign to show that no shell or escaping alters it.
    run = exec.Run(
        ctx,
        Command{kStandin,
                {"-listen", listen, "-metrics-listen", "127.0.0.1:0", "--config", ini},
                EnvWith({"NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=200000", "ODD=a'b\"c$d"}),
                {}});
  });

  // A timeout or an error gives an empty string, which matches none of the expected messages.
  auto receive = [&] {
    char buf[256];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EXPECT_EQ(receive(), "READY=1");
  // Two beats in a row show that the watchdog message is repeated and not sent just once after
  // readiness.
  EXPECT_EQ(receive(), "WATCHDOG=1");
  EXPECT_EQ(receive(), "WATCHDOG=1");

  steerd::httpclient::Client http;
  for (const std::string probe : {"/healthz", "/livez"}) {
    auto health = http.Do(Context::Background(), {.url = "http://" + listen + probe});
    ASSERT_TRUE(health) << health.error().Message();
    EXPECT_EQ(health->status, 200) << probe;
  }
  auto dump = http.Do(Context::Background(), {.url = "http://" + listen + "/standin/dump"});
  ASSERT_TRUE(dump) << dump.error().Message();
  auto j = nlohmann::json::parse(dump->body);
  EXPECT_EQ(j["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"-listen", listen, "-metrics-listen", "127.0.0.1:0",
                                      "--config", ini}));
  // The list also holds the other variables passed in, so the test looks for one entry and not for
  // an exact match.
  EXPECT_THAT(j["env"].get<std::vector<std::string>>(), ::testing::Contains("ODD=a'b\"c$d"));
  EXPECT_EQ(j["ini"], "[server]\nx = 1\n");

  // The cancel has to come before the join: the daemon serves until it is stopped, and the thread
  // ends with it.
  ctx.Cancel();
  daemon.join();
  ::close(sock);
}

TEST(StandinTest, FailsAtStartWhenAsked) {
  ExecCommander exec;
  auto r = exec.Run(
      Context::Background(),
      Command{kStandin, {"-listen", "127.0.0.1:0"}, EnvWith({"STANDIN_EXIT_AT_START=4"}), {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("exit status 4: vyrd-standin: failing at start as asked"));
  // A flag without its value is a usage error with a status of its own, 2, apart from the status
  // asked for through the environment.
  auto bad = exec.Run(Context::Background(), Command{kStandin, {"-listen"}, EnvWith({}), {}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("exit status 2"));
}

}  // namespace
