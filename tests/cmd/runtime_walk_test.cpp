// The serving sequence in this process with the real workload runner under a
// private systemd user manager, the real tenant database manager and the
// fake registry serving a stand-in tenant daemon: a tenant created over the
// API ends "active" with its generation running where its route points, and,
// with the daemon's own edge running under the same manager, is served under
// its host name.

#include "cmd/runtime_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/daemon.h"
#include "cmd/edge_walk.h"
#include "cmd/in_process.h"
#include "core/id.h"
#include "dbx/conn.h"
#include "httpclient/client.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/pg/test_database.h"
#include "support/reconcile/fakes.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/user_manager.h"
#include "tenantdb/manager.h"

namespace steerd {
namespace {

using testing::After;
using testing::CapturedLog;
using ::testing::Contains;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HttpGet;
using testing::HttpRequest;
using testing::InProcessDaemon;
using testing::RuntimeWalkTest;
using testing::Sample;

// Replaces the edge and the MCP database with fakes, then checks what the daemon leaves behind
// once stopped: its log, its rows, and the unit with the arguments, ini file and environment it
// was given.
TEST_F(RuntimeWalkTest, ACreatedTenantRunsUnderTheUserManagerWhereItsRoutePoints) {
  config::File cfg = Configure();
  ASSERT_FALSE(HasFailure());
  auto edge = std::make_shared<reconcile::testing::FakeEdgeSyncer>(
      std::make_shared<reconcile::testing::CallLog>());
  // The tail of a fresh ID keeps runs apart, since the unit, its ini file and its host name all
  // contain the slug. Of a 36-character ID, substr(30) leaves the last six characters.
  const std::string slug = "walk" + NewID().substr(30);
  std::string id;
  {
    // The block ends the daemon's life before the checks below, so they read a state that no pass
    // is still changing.
    cmd::Collaborators given{.edge = cmd::testing::Instead(edge)};
    given.mcp_database = cmd::testing::Instead(std::make_shared<testing::FakeMCPDatabase>());
    InProcessDaemon daemon(cfg, given);
    id = ActiveTenant(slug);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  }
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("workload releases from " + registry_.base_url() + "/ops"));
  EXPECT_THAT(log, HasSubstr("warning: systemd scope is user: every tenant workload runs as "
                             "steerd's own user"));
  const std::string unit = testing::UnitPrefix() + "-tenant-a@" + slug + ".service";
  EXPECT_THAT(log, HasSubstr("reconcile: started candidate " + unit +
                             " release=stable-1700000000-aaaaaaa digest=" + digest_));

  // The rows: one ready revision of the unit, a route to its endpoint.
  auto conn = dbx::Conn::Connect(Context::Background(), db_->DSN());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto rev = (*conn)->QueryContext(
      Context::Background(),
      "SELECT r.container_name, r.image_digest, r.endpoint FROM workload_revision r "
      "JOIN managed_workload w ON w.id = r.workload_id WHERE w.tenant_id = $1",
      dbx::Args(id));
  ASSERT_TRUE(rev) << rev.error().Message();
  // Exactly one row also shows that no repeated pass added a second revision for the tenant.
  ASSERT_EQ(rev->Size(), 1u);
  EXPECT_EQ(rev->At(0).Text(0), unit);
  EXPECT_EQ(rev->At(0).Text(1), digest_);
  // The remaining checks hang on this address: the route has to point at it, the request below
  // goes to it, and the unit must have been told to listen on it.
  const std::string endpoint(rev->At(0).Text(2));
  auto route = (*conn)->QueryContext(
      Context::Background(), "SELECT upstream_target FROM tenant_route WHERE tenant_id = $1",
      dbx::Args(id));
  ASSERT_TRUE(route && route->Size() == 1);
  EXPECT_EQ(route->At(0).Text(0), endpoint);

  // The unit keeps running after the daemon stopped, and answers with what
  // the runner composed for it.
  runtime::systemd::ExecCommander exec;
  auto active = exec.Run(Context::Background(), runtime::systemd::SystemdCommand(
                                                    "user", "systemctl", {"is-active", unit}));
  ASSERT_TRUE(active) << active.error().Message();
  // systemctl is-active prints the state and a line break, so the comparison includes both.
  EXPECT_EQ(*active, "active\n");
  httpclient::Client http;
  auto dump = http.Do(Context::Background(), {.url = "http://" + endpoint + "/standin/dump"});
  ASSERT_TRUE(dump) << dump.error().Message();
  auto j = nlohmann::json::parse(dump->body);
  const auto args = j["args"].get<std::vector<std::string>>();
  // Three flags with one value each make six. The metrics address, args[3], is the one value left
  // uncompared.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-listen");
  EXPECT_EQ(args[1], endpoint);
  EXPECT_EQ(args[2], "-metrics-listen");
  EXPECT_EQ(args[4], "--config");
  // The ini file shares the unit's name, with ".ini" in place of ".service".
  EXPECT_EQ(args[5], manager_->credentials_dir() + "/" + testing::UnitPrefix() + "-tenant-a@" +
                         slug + ".ini");
  const std::string ini = j["ini"];
  // The public host is the slug joined to the base_host that Configure wrote, so "walk1a2b3c"
  // gives "walk1a2b3c.vyr.test".
  EXPECT_THAT(ini, HasSubstr("[server]\nauth = `off`\npublic_host = `" + slug + ".vyr.test`\n"));
  EXPECT_THAT(ini, HasSubstr("[security]\nsandbox = `require`\n"));
  const auto env = j["env"].get<std::vector<std::string>>();
  // This manager never talks to the daemon. It has to arrive at the same DSN and signing key from
  // the tenant's id and slug, the configuration and the shared secret.
  tenantdb::Manager tenant_dbs = TenantDatabases(cfg);
  EXPECT_THAT(env, Contains("VYR_DB=" + tenant_dbs.DescribeDatabase(id, slug).AppDSN));
  EXPECT_THAT(env, Contains("VYR_ACCESS_SIGNING_KEY=" + tenant_dbs.AccessSigningKey(id)));
  // The value stands between backticks: the text after the opening one is cut at the next. systemd
  // sets STATE_DIRECTORY for a unit that has a state directory, so equality shows that the ini
  // file names the directory the unit really received.
  std::string blob_dir = After(ini, "blob_dir = `");
  blob_dir = blob_dir.substr(0, blob_dir.find('`'));
  EXPECT_THAT(env, Contains("STATE_DIRECTORY=" + blob_dir));
  // The tenant's database is not the control database that db_ holds, so the test drops it itself.
  EXPECT_TRUE(tenant_dbs.DropDatabase(Context::Background(), id, slug));
}

// Makes its requests while the daemon still runs, because the metrics come from the daemon itself;
// the log is examined after it has stopped.
TEST_F(RuntimeWalkTest, ACreatedTenantIsServedUnderItsHostThroughTheEdge) {
  // Comes before Configure because its Ini() supplies the extra sections of the daemon's file.
  const testing::WalkEdge caddy(manager_->dir() + "/edge");
  config::File cfg = Configure(caddy.Ini());
  ASSERT_FALSE(HasFailure());
  const std::string slug = "edge" + NewID().substr(30);
  const std::string host = slug + ".vyr.test";
  cmd::Collaborators given;
  // Only the admin side of the edge is supplied here, where the test above replaces the edge as a
  // whole. The daemon therefore starts its own edge, which the log check at the end confirms.
  given.edge_admin = cmd::testing::Instead(caddy.Admin());
  given.mcp_database = cmd::testing::Instead(std::make_shared<testing::FakeMCPDatabase>());
  std::string id;
  {
    InProcessDaemon daemon(cfg, given);
    id = ActiveTenant(slug);
    ASSERT_FALSE(HasFailure());
    // No wait is needed: the metrics listener comes up before the API listener, and ActiveTenant
    // has already waited for the latter's line.
    const std::string metrics = After(log_.Text(), "steerd metrics listening on ");
    // The pass's edge sync, after the tenant's own steps, publishes the route.
    ASSERT_TRUE(testing::EdgeLoaded(log_, 1)) << log_.Text() << manager_->Log();

    // A visitor reaches the tenant's own daemon under its host name.
    auto page = caddy.Visit("https://" + host + "/standin/dump");
    ASSERT_TRUE(page) << page.error().Message() << "\n" << log_.Text() << manager_->Log();
    EXPECT_EQ(page->status, 200) << page->body;
    auto dump = nlohmann::json::parse(page->body, nullptr, false);
    ASSERT_FALSE(dump.is_discarded()) << page->body;
    // A status of 200 could come from anything behind the edge; the host in the dumped ini file
    // shows that this tenant's daemon answered.
    EXPECT_THAT(dump["ini"].get<std::string>(), HasSubstr("public_host = `" + host + "`"));
    auto health = caddy.Visit("https://" + host + "/healthz");
    ASSERT_TRUE(health) << health.error().Message();
    EXPECT_EQ(health->status, 200);

    // The route probes report the host as served.
    ASSERT_TRUE(Eventually([&] {
      // The probes run on their own schedule, so the sample may be absent or not yet 1 at first.
      // Each attempt scrapes the metrics anew.
      return Sample(HttpGet(metrics, "/metrics").body,
                    "vyr_route_probe_up{host=\"" + host + "\"}") == 1;
    })) << HttpGet(metrics, "/metrics").body;
    EXPECT_EQ(daemon.Stop(), 0) << log_.Text();
  }
  // The match stops at "-r-" because the test does not know the rest of the unit's name.
  EXPECT_THAT(log_.Text(), HasSubstr("reconcile: started edge caddy " + testing::UnitPrefix() +
                                     "-edge-caddy-r-"));
  EXPECT_THAT(log_.Text(),
              HasSubstr("reconcile: started candidate " + testing::UnitPrefix() + "-tenant-a@" +
                        slug + ".service release=stable-1700000000-aaaaaaa"));
  tenantdb::Manager tenant_dbs = TenantDatabases(cfg);
  EXPECT_TRUE(tenant_dbs.DropDatabase(Context::Background(), id, slug));
}

}  // namespace
}  // namespace steerd
