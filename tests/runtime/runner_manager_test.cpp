// The workload runner against a real systemd user manager, running the
// stand-in tenant daemon from a release served by the fake registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "runtime/mcp/service_runner.h"
#include "runtime/runner.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/owned.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/temp_dir.h"
#include "support/runtime/user_manager.h"

using steerd::Context;
using steerd::reconcile::TenantSpec;
using steerd::runtime::SystemdNodeRunner;
using steerd::testing::FakeRegistry;
using steerd::testing::ReadWholeFile;
using steerd::testing::UnitPrefix;
using steerd::testing::UserManager;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
const std::string kTenant = "0190a0b0-0000-7000-8000-00000000000a";

class RunnerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    steerd::testing::UseManagerHome(*manager_);
    std::ifstream in(kStandin, std::ios::binary);
    standin_ = std::string(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(standin_.empty());
    Publish("stable-1700000000-aaaaaaa");
  }

  std::string Publish(const std::string& version) {
    return registry_.PublishRelease(
        "ops", "vyrd", version,
        steerd::testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = standin_},
                                     {.name = "VERSION", .content = version}}));
  }

  std::unique_ptr<SystemdNodeRunner> NewRunner(
      std::vector<std::string> extra_env = {}, std::chrono::nanoseconds ready = {},
      std::shared_ptr<steerd::runtime::systemd::Commander> commander = nullptr) {
    auto resolver = std::make_shared<steerd::artifacts::GenericPackageResolver>();
    resolver->base_url = registry_.base_url();
    resolver->owner = "ops";
    auto s = steerd::testing::UserScopeRunnerSettings(*manager_, resolver);
    if (commander) s.Commander = std::move(commander);
    s.ReadyTimeout = ready;
    s.ExtraEnv = std::move(extra_env);
    s.MetricsTargetsPath = manager_->dir() + "/targets/workloads.json";
    s.Logger = [this](std::string_view line) { log_.emplace_back(line); };
    return std::make_unique<SystemdNodeRunner>(std::move(s));
  }

  TenantSpec Spec(const SystemdNodeRunner& r) {
    TenantSpec spec;
    spec.TenantID = kTenant;
    spec.Slug = "acme";
    spec.DesiredImage = "registry.example.test/ops/vyrd:stable";
    spec.AppDSN = "postgres://acme:secret@127.0.0.1:5432/acme";
    spec.AccessSigningKey = "signing-key";
    spec.BlobRef = r.BlobRoot() + "/acme/blobs";
    spec.Host = "acme.example.test";
    return spec;
  }

  nlohmann::json Dump(const std::string& endpoint) {
    steerd::httpclient::Client http;
    auto got = http.Do(Context::Background(), {.url = "http://" + endpoint + "/standin/dump"});
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return {};
    return nlohmann::json::parse(got->body);
  }

  std::string Diagnose() { return manager_->Log(); }

  // The unit of this process's runner: "tenant-a@acme.service" and the prefix.
  static std::string Unit(const std::string& rest) { return UnitPrefix() + "-" + rest; }

  std::unique_ptr<UserManager> manager_;
  FakeRegistry registry_;
  std::string standin_;
  std::vector<std::string> log_;
};

TEST_F(RunnerManagerTest, GenerationsStartInFreeSlotsAndPruneKeepsOnlyTheRoutedOne) {
  auto runner = NewRunner();
  const auto ctx = Context::WithTimeout(Context::Background(), 120s);
  auto spec = Spec(*runner);

  auto image = runner->StartTenant(ctx, spec);
  ASSERT_TRUE(image) << image.error().Message() << Diagnose();
  EXPECT_EQ(*image, spec.DesiredImage);
  ASSERT_TRUE(runner->WaitReady(ctx, "acme")) << Diagnose();
  auto first = runner->Observation(ctx, kTenant, "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->ContainerName, Unit("tenant-a@acme.service"));
  const int port = std::stoi(first->Endpoint.substr(first->Endpoint.find(':') + 1));
  EXPECT_EQ(first->Endpoint, "127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(log_,
              Contains(HasSubstr("reconcile: started candidate " + Unit("tenant-a@acme.service") +
                                 " release=stable-1700000000-aaaaaaa")));

  // What the workload sees: its two loopback addresses, its INI path, the
  // composed environment and INI, and the blob directory systemd gave it.
  const std::string ini_path = manager_->credentials_dir() + "/" + Unit("tenant-a@acme.ini");
  auto dump = Dump(first->Endpoint);
  EXPECT_EQ(
      dump["args"].get<std::vector<std::string>>(),
      (std::vector<std::string>{"-listen", first->Endpoint, "-metrics-listen",
                                "127.0.0.1:" + std::to_string(port + 1), "--config", ini_path}));
  EXPECT_EQ(dump["ini"],
            "[server]\nauth = `off`\npublic_host = `acme.example.test`\n\n"
            "[security]\nsandbox = `require`\n\n"
            "[storage]\nblob_dir = `" +
                spec.BlobRef + "`\n");
  const auto env = dump["env"].get<std::vector<std::string>>();
  EXPECT_THAT(env, Contains("VYR_DB=" + spec.AppDSN));
  EXPECT_THAT(env, Contains("VYR_ACCESS_SIGNING_KEY=signing-key"));
  EXPECT_THAT(env, Contains("STATE_DIRECTORY=" + spec.BlobRef));
  EXPECT_EQ(
      fs::status(runner->EnvPath(Unit("tenant-a@acme.service"))).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write);

  auto on_image = runner->TenantOnImage(ctx, spec);
  ASSERT_TRUE(on_image) << on_image.error().Message();
  EXPECT_TRUE(*on_image);
  ASSERT_TRUE(runner->Seed(ctx, "acme"));

  // A new release and a changed tenant spec: the next generation takes
  // slot b on fresh ports while slot a keeps serving.
  Publish("stable-1700000900-bbbbbbb");
  spec.PublicHost = "www.acme.example.test";
  on_image = runner->TenantOnImage(ctx, spec);
  ASSERT_TRUE(on_image) << on_image.error().Message();
  EXPECT_FALSE(*on_image);
  ASSERT_TRUE(runner->StartTenant(ctx, spec)) << Diagnose();
  ASSERT_TRUE(runner->WaitReady(ctx, "acme")) << Diagnose();
  auto second = runner->Observation(ctx, kTenant, "acme");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ContainerName, Unit("tenant-b@acme.service"));
  const int second_port = std::stoi(second->Endpoint.substr(second->Endpoint.find(':') + 1));
  EXPECT_GT(second_port, port + 1);  // round robin: past the first generation's ports
  EXPECT_NE(second->ImageDigest, first->ImageDigest);
  auto active = runner->ActiveObservation(ctx, kTenant, first->RevisionID);
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(*active, *first);

  ASSERT_TRUE(runner->Prune(ctx, {{kTenant, second->Endpoint}})) << Diagnose();
  auto units = runner->ListUnits(ctx);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].name, Unit("tenant-b@acme.service"));
  EXPECT_FALSE(fs::exists(runner->MetaPath(Unit("tenant-a@acme.service"))));
  EXPECT_FALSE(fs::exists(manager_->dir() + "/releases/" + first->ImageDigest));
  EXPECT_TRUE(fs::exists(manager_->dir() + "/releases/" + second->ImageDigest));
  EXPECT_EQ(ReadWholeFile(manager_->dir() + "/targets/workloads.json"),
            "[\n  {\n    \"targets\": [\n      \"127.0.0.1:" + std::to_string(second_port + 1) +
                "\"\n    ],\n    \"labels\": {\n      \"kind\": \"tenant\",\n      \"slug\": "
                "\"acme\"\n    }\n  }\n]\n");
  auto containers = runner->ManagedContainers(ctx);
  ASSERT_TRUE(containers);
  ASSERT_EQ(containers->size(), 1u);
  EXPECT_EQ((*containers)[0].Slug, "acme");
  EXPECT_EQ((*containers)[0].State, "running");

  // Storage is emptied through the purge unit, in the directory the unit
  // was given.
  fs::create_directories(spec.BlobRef + "/sub");
  std::ofstream(spec.BlobRef + "/sub/blob") << "x";
  ASSERT_TRUE(runner->PurgeStorage(ctx, "acme")) << Diagnose();
  EXPECT_TRUE(fs::exists(spec.BlobRef));
  EXPECT_TRUE(fs::is_empty(spec.BlobRef));

  ASSERT_TRUE(runner->Stop(ctx, "acme"));
  units = runner->ListUnits(ctx);
  ASSERT_TRUE(units);
  EXPECT_TRUE(units->empty());
  EXPECT_EQ(runner->Observation(ctx, kTenant, "").error().Message(),
            "no running workload for tenant " + kTenant);
}

TEST_F(RunnerManagerTest, ACrashLoopingGenerationTimesOutWaitingForReady) {
  auto runner = NewRunner({}, 3s);
  const auto ctx = Context::WithTimeout(Context::Background(), 120s);
  ASSERT_TRUE(runner->StartTenant(ctx, Spec(*runner))) << Diagnose();
  const std::string unit = Unit("tenant-a@acme.service");

  // From its next start on, the workload exits before it is ready.
  auto entries = steerd::runtime::systemd::ReadEnvFile(runner->EnvPath(unit));
  ASSERT_TRUE(entries);
  entries->push_back("STANDIN_EXIT_AT_START=3");
  ASSERT_TRUE(steerd::runtime::systemd::WriteOwned(
      runner->EnvPath(unit), *steerd::runtime::systemd::EncodeEnvFile(*entries)));
  steerd::runtime::systemd::ExecCommander exec;
  ASSERT_TRUE(exec.Run(ctx, steerd::runtime::systemd::SystemdCommand(
                                "user", "systemctl", {"kill", "--signal=KILL", unit})));

  const auto began = std::chrono::steady_clock::now();
  auto waited = runner->WaitReady(ctx, "acme");
  ASSERT_FALSE(waited);
  EXPECT_THAT(
      waited.error().Message(),
      ::testing::MatchesRegex("unit " + unit + " is (activating|failed|inactive), not active"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_TRUE(runner->Stop(ctx, "acme")) << Diagnose();
}

// The real systemctl, with a look at each command before it runs.
class WatchingCommander : public steerd::runtime::systemd::Commander {
 public:
  std::function<void(const steerd::runtime::systemd::Command&)> before;
  steerd::Result<std::string> Run(const Context& ctx,
                                  const steerd::runtime::systemd::Command& cmd) override {
    if (before) before(cmd);
    return exec_.Run(ctx, cmd);
  }

 private:
  steerd::runtime::systemd::ExecCommander exec_;
};

// The unit a "systemctl start" command starts; empty for every other command.
std::string StartedUnit(const steerd::runtime::systemd::Command& cmd) {
  auto it = std::find(cmd.args.begin(), cmd.args.end(), "start");
  return it == cmd.args.end() || it + 1 == cmd.args.end() ? "" : *(it + 1);
}

// A socket of this process listening on the loopback port; -1 if it cannot.
int ListenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the listen port of the unit's first start between the runner's check
// and the workload's bind, as another process might; holds it until the end.
struct PortThief {
  PortThief(WatchingCommander& watching, SystemdNodeRunner& runner, std::string unit)
      : watching_(watching) {
    watching_.before = [this, &runner,
                        unit = std::move(unit)](const steerd::runtime::systemd::Command& cmd) {
      if (StartedUnit(cmd) != unit || fd >= 0) return;
      auto meta = runner.ReadMeta(unit);
      ASSERT_TRUE(meta);
      port = meta->port;
      fd = ListenOn(port);
      ASSERT_GE(fd, 0);
    };
  }
  PortThief(const PortThief&) = delete;
  PortThief& operator=(const PortThief&) = delete;
  ~PortThief() {
    watching_.before = nullptr;
    if (fd >= 0) ::close(fd);
  }

  int port = 0;
  int fd = -1;

 private:
  WatchingCommander& watching_;
};

TEST_F(RunnerManagerTest, ACandidateStartsOnOtherPortsWhenItsPortWasTakenBeforeItBoundIt) {
  auto watching = std::make_shared<WatchingCommander>();
  auto runner = NewRunner({}, {}, watching);
  const auto ctx = Context::WithTimeout(Context::Background(), 120s);
  auto spec = Spec(*runner);
  spec.Slug = "taken";
  const std::string unit = Unit("tenant-a@taken.service");
  // Between the port's check and the workload's bind, another process takes
  // the listen port of the first start.
  PortThief thief(*watching, *runner, unit);
  auto image = runner->StartTenant(ctx, spec);
  ASSERT_GE(thief.fd, 0);
  ASSERT_TRUE(image) << image.error().Message() << Diagnose();
  EXPECT_THAT(
      log_, Contains("reconcile: start candidate " + unit + ": port " + std::to_string(thief.port) +
                     " was taken before the unit bound it; trying other ports"));
  ASSERT_TRUE(runner->WaitReady(ctx, spec.Slug)) << Diagnose();
  auto obs = runner->Observation(ctx, kTenant, "");
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->ContainerName, unit);
  EXPECT_NE(obs->Endpoint, "127.0.0.1:" + std::to_string(thief.port));
  EXPECT_EQ(Dump(obs->Endpoint)["args"][1], obs->Endpoint);
  ASSERT_TRUE(runner->Stop(ctx, spec.Slug)) << Diagnose();
}

TEST_F(RunnerManagerTest, AServiceCandidateStartsOnOtherPortsWhenItsPortWasTakenBeforeItBoundIt) {
  auto watching = std::make_shared<WatchingCommander>();
  std::shared_ptr<SystemdNodeRunner> runner = NewRunner({}, {}, watching);
  steerd::runtime::mcp::SystemdServiceRunner services(
      runner, [this](std::string_view line) { log_.emplace_back(line); });
  const auto ctx = Context::WithTimeout(Context::Background(), 120s);
  steerd::runtime::mcp::ServiceSpec spec;
  spec.Key = "taken";
  spec.Image = "registry.example.test/ops/vyrd:stable";
  spec.Kind = "service";
  spec.Port = 9091;
  spec.ListenFlag = "-listen";
  spec.MetricsFlag = "-metrics-listen";
  const std::string unit = Unit("service-a@taken.service");
  PortThief thief(*watching, *runner, unit);
  auto ensured = services.EnsureService(ctx, spec);
  ASSERT_GE(thief.fd, 0);
  ASSERT_TRUE(ensured.Outcome) << ensured.Outcome.error().Message() << Diagnose();
  EXPECT_TRUE(ensured.Started);
  EXPECT_THAT(log_, Contains("reconcile: start service candidate " + unit + ": port " +
                             std::to_string(thief.port) +
                             " was taken before the unit bound it; trying other ports"));
  const std::string endpoint = ensured.Observation.Endpoint;
  EXPECT_NE(endpoint, "127.0.0.1:" + std::to_string(thief.port));
  EXPECT_EQ(Dump(endpoint)["args"][1], endpoint);
  EXPECT_TRUE(services.PruneService(ctx, spec.Key, "")) << Diagnose();
}

}  // namespace
