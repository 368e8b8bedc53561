// The reloader with its routes in the control database, loading the packaged
// edge web server through its admin socket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "db/queries.h"
#include "edge/blocks.h"
#include "edge/ensurers.h"
#include "edge/files.h"
#include "edge/profile_sign.h"
#include "edge/reloader.h"
#include "httpclient/client.h"
#include "metrics/metrics.h"
#include "support/edge/caddy_server.h"
#include "support/edge/upstream.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::edge {
namespace {

using testing::CaddyServer;
using testing::LiveUpstream;

// The real admin client; the document it sends leaves out what the packaged
// edge lacks only when asked to.
class CountingAdmin : public CaddyAdmin {
 public:
  CountingAdmin(std::string socket, bool strip) : CaddyAdmin(std::move(socket)), strip_(strip) {}
  Status Load(const Context& ctx, const std::string& document) override {
    // Counted before sending, so a load the edge refuses counts too.
    ++loads;
    // The modules are taken out on the way to the edge; the caller's document stays as it was.
    return CaddyAdmin::Load(ctx, strip_ ? testing::WithoutMissingModules(document) : document);
  }
  std::atomic<int> loads{0};

 private:
  bool strip_;
};

class SyncTest : public testrows::TenantTablesTest {
 protected:
  void SetUp() override {
    testrows::TenantTablesTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    // A route left by another test would be served here too and spoil the route counts.
    ASSERT_TRUE(pool_->ExecContext(ctx_, "TRUNCATE tenant_route, service_route CASCADE"));
    // The edge starts on the bootstrap document, which gives it the admin socket that later loads
    // go through.
    auto started = caddy_.Start(CaddyBootstrap(caddy_.AdminSocket(), caddy_.StorageDir()));
    ASSERT_TRUE(started) << started.error().Message();
    https_port_ = testing::FreeLoopbackPort();
    http_port_ = testing::FreeLoopbackPort();
  }

  // The admin may be null for a test that only reads routes. Logger and clock refer to the
  // fixture, which must outlive the reloader.
  CaddyReloaderOptions Options(std::shared_ptr<CaddyAdmin> admin) {
    CaddyReloaderOptions o;
    o.Q = db::New(*pool_);
    o.Ports = {http_port_, https_port_, "127.0.0.1"};
    o.BaseHost = "example.test";
    // The edge signs certificates with its own authority, so a test host needs no public DNS;
    // clients have to be given that root certificate.
    o.Issuer.Internal = true;
    o.AdminSocket = caddy_.AdminSocket();
    o.StorageDir = caddy_.StorageDir();
    o.ConfigPath = caddy_.Dir() + "/state/caddy.json";
    o.Admin = std::move(admin);
    o.Probe.Addr = "127.0.0.1:" + std::to_string(https_port_);
    o.Probe.Insecure = true;
    o.Probe.Observer = metrics_;
    // The probe clock stands still until a test moves now_, so a sweep falls due only when the
    // test says so.
    o.Probe.Now = [this] { return now_; };
    o.Logger = [this](std::string_view line) { log_ += std::string(line) + "\n"; };
    return o;
  }

  // Creates the tenant as well as its route: "acme" is published as acme.example.test. If the
  // tenant cannot be created, its error is returned and no route is written.
  Status Route(const std::string& slug, const std::string& target) {
    auto tenant = testrows::Tenant(*pool_, slug);
    if (!tenant) return Fail(tenant.error());
    return DBRouteEnsurer(db::New(*pool_).routes)
        .EnsureRoute(ctx_, {*tenant, slug + ".example.test", "hosted_internal", target});
  }

  std::string Scrape() const { return metrics_->Render("text/plain", "").body; }

  CaddyServer caddy_;
  int https_port_ = 0;
  int http_port_ = 0;
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::string log_;
};

// One long run whose steps build on each other: first load, request through the edge, unchanged
// pass, probe sweep, restarted daemon, second route, certificate copy. The load counts and file
// numbers compared later come from the earlier steps.
TEST_F(SyncTest, TenantIsServedThroughTheEdgeAndAnUnchangedPassLoadsNothing) {
  LiveUpstream live;
  ASSERT_TRUE(Route("acme", live.Address()));
  auto admin = std::make_shared<CountingAdmin>(caddy_.AdminSocket(), true);
  auto options = Options(admin);
  // A copy already on disk does not spare the first load after a start.
  const std::string copy = options.ConfigPath;
  CaddyReloader reloader(options);

  ASSERT_TRUE(reloader.Sync(ctx_)) << caddy_.Log();
  EXPECT_EQ(admin->loads, 1);
  EXPECT_NE(log_.find("reconcile: loaded caddy (1 active routes)"), std::string::npos) << log_;
  auto kept = ReadWhole(copy);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("acme.example.test"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file may stay beside the finished copy.
  EXPECT_FALSE(std::filesystem::exists(copy + ".tmp"));

  auto served = reloader.AwaitRoute(ctx_, " acme.example.test ");
  ASSERT_TRUE(served) << served.error().Message() << "\n" << caddy_.Log();
  httpclient::Options client;
  // Only the address dialled is replaced. The URL keeps the tenant's name, so the edge picks route
  // and certificate by it, and the certificate is checked against the edge's own root.
  client.connect_to = "127.0.0.1:" + std::to_string(https_port_);
  client.ca_file = caddy_.RootCertificate();
  auto page = httpclient::Client(client).Do(ctx_, {"GET", "https://acme.example.test/hi", {}, ""});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "workload /hi");

  // Nothing changed: nothing is loaded and the copy is not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  ASSERT_TRUE(reloader.Sync(ctx_));
  EXPECT_EQ(admin->loads, 1);
  struct stat after {};
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  // An equal inode rules out a replaced file, and the equal modification time speaks against a
  // write in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Once the interval has passed, the next pass sweeps through the loaded
  // document and the gauges follow.
  now_ += std::chrono::minutes(2);
  ASSERT_TRUE(reloader.Sync(ctx_));
  std::string scrape = Scrape();
  EXPECT_NE(scrape.find(R"(vyr_route_probe_up{host="acme.example.test"} 1)"), std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find(R"(vyr_route_probe_http_status_code{host="acme.example.test"} 200)"),
            std::string::npos)
      << scrape;

  // A new daemon loads once, even though the edge runs this very document,
  // and leaves the equal copy alone.
  auto fresh_admin = std::make_shared<CountingAdmin>(caddy_.AdminSocket(), true);
  // A new reloader remembers no earlier load, so it cannot know what the edge runs and has to send
  // the document once.
  CaddyReloader restarted(Options(fresh_admin));
  ASSERT_TRUE(restarted.Sync(ctx_));
  EXPECT_EQ(fresh_admin->loads, 1);
  struct stat again {};
  ASSERT_EQ(::stat(copy.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, before.st_ino);

  // A route published in a pass whose sweep is due is probed through the
  // document that pass loads: up at once, without a warning.
  ASSERT_TRUE(Route("beta", live.Address()));
  // The new route and the due sweep fall into the same pass. The load has to come first: a sweep
  // before it would ask the edge for a host it does not serve yet and log a failed probe.
  now_ += std::chrono::minutes(2);
  log_.clear();
  ASSERT_TRUE(reloader.Sync(ctx_));
  EXPECT_EQ(admin->loads, 2);
  scrape = Scrape();
  EXPECT_NE(scrape.find(R"(vyr_route_probe_up{host="beta.example.test"} 1)"), std::string::npos)
      << scrape;
  EXPECT_EQ(log_.find("WARNING: route probe failed"), std::string::npos) << log_;

  // The edge's own storage layout is what the profile-sign copier reads.
  ProfileSignSync copier({caddy_.StorageDir(), caddy_.Dir() + "/sign", "example.test", nullptr});
  // The edge obtains certificates in the background, so this waits in real time, not on now_, and
  // gives up after 20 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!copier.Issued() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(copier.Issued()) << caddy_.Log();
  ASSERT_TRUE(copier.Reconcile(ctx_));
  auto cert = ReadWhole(caddy_.Dir() + "/sign/cert.pem");
  ASSERT_TRUE(cert);
  EXPECT_TRUE(cert->starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST_F(SyncTest, RefusedLoadNamesTheEdgesReasonAndIsRetried) {
  LiveUpstream live;
  ASSERT_TRUE(Route("acme", live.Address()));
  // The packaged edge lacks the rate-limit handler the full document names,
  // so it refuses the document with its own explanation.
  auto admin = std::make_shared<CountingAdmin>(caddy_.AdminSocket(), false);
  auto options = Options(admin);
  CaddyReloader reloader(options);

  auto refused = reloader.Sync(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().Message().starts_with("load edge config: caddy admin POST /load: HTTP 400: "))
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("rate_limit"), std::string::npos)
      << refused.error().Message();
  // The copy is written only once the edge has accepted the document, so a refused one cannot
  // become what the edge restarts on.
  EXPECT_FALSE(std::filesystem::exists(options.ConfigPath));

  // Nothing was remembered, so the same routes are offered again.
  ASSERT_FALSE(reloader.Sync(ctx_));
  // Had the first pass remembered the refused document, the second would have taken it for
  // unchanged and the count would be 1.
  EXPECT_EQ(admin->loads, 2);
}

TEST_F(SyncTest, ServiceRoutesFollowTheirProxyPolicy) {
  auto q = db::New(*pool_);
  // The "sse" route goes in first, so that finding "plain" before it below shows sorting and not
  // the order of insertion.
  for (auto [host, policy] : {std::pair{"sse.example.test", "service_sse"},
                              std::pair{"plain.example.test", "service_proxy"}}) {
    auto workload = q.services.EnsureServiceWorkload(
        ctx_, {NewID(), host, "registry.example.test/svc:stable", std::nullopt, 1, 1});
    ASSERT_TRUE(workload) << workload.error().Message();
    auto r = q.services.UpsertServiceRoute(
        ctx_, {NewID(), workload->ID, host, "127.0.0.1:7000", policy, 1, 1});
    ASSERT_TRUE(r) << r.error().Message();
  }
  LiveUpstream live;
  ASSERT_TRUE(Route("acme", live.Address()));
  // Routes() only gathers rows and loads nothing, so no admin client is needed.
  auto options = Options(nullptr);
  // Supplies routes that are not in the database; an error from here could be returned in place of
  // the list.
  options.Extra = [](const Context&) -> Result<std::vector<db::TenantRoute>> {
    db::TenantRoute r;
    r.Host = "grafana.example.test";
    r.UpstreamKind = "service_proxy";
    r.UpstreamTarget = "10.79.0.2:3000";
    r.Status = "active";
    return std::vector<db::TenantRoute>{r};
  };
  CaddyReloader reloader(options);
  auto routes = reloader.Routes(ctx_);
  ASSERT_TRUE(routes) << routes.error().Message();
  ASSERT_EQ(routes->size(), 4u);
  std::vector<std::string> got;
  for (const auto& r : *routes) {
    got.push_back(r.Host + " " + r.UpstreamKind + " " + r.UpstreamTarget + " " + r.Status);
  }
  // Tenant routes come first, then service routes by host, then the extra ones. The list is not
  // sorted as a whole, as "grafana" after "sse" shows. A service's proxy policy becomes the
  // upstream kind of its route.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "acme.example.test hosted_internal " + live.Address() + " active",
                     "plain.example.test service_proxy 127.0.0.1:7000 active",
                     "sse.example.test service_sse 127.0.0.1:7000 active",
                     "grafana.example.test service_proxy 10.79.0.2:3000 active",
                 }));
}

}  // namespace
}  // namespace steerd::edge
