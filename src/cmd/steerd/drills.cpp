/*
 * Builds the restore drills from the inside out: the walker, then the node drill that is given it,
 * then the runner that is given the drill and a job inserter on the same pool. All three log
 * through one function. The callbacks handed over look up admin connection strings and signing
 * keys when they are called, not while the drills are built.
 */
#include "cmd/steerd/drills.h"

#include "backup/drill/scratch.h"
#include "backup/drill/walker.h"
#include "cmd/steerd/derived.h"
#include "core/log.h"
#include "core/text.h"
#include "httpclient/client.h"
#include "jobs/insert.h"

namespace steerd::cmd {
namespace {

constexpr auto kWalkRequestTimeout = std::chrono::seconds(120);

void LogThrough(std::string_view line) { LogLine(line); }

// The scratch node reads the same repository as the backup service, with
// the same pass-through settings.
std::vector<std::string> ResticEnv(const config::File& cfg) {
  // restic reads its repository and password from these two variables, so neither needs to be a
  // command argument.
  std::vector<std::string> env = cfg.BackupEnvList();
  env.push_back("RESTIC_REPOSITORY=" + std::string(TrimSpace(cfg.backup.repository)));
  env.push_back("RESTIC_PASSWORD=" + cfg.backup.password);
  return env;
}

}  // namespace

std::shared_ptr<backup::drill::Runner> BuildDrills(
    const config::File& cfg, std::shared_ptr<dbx::Pool> pool, std::shared_ptr<ssh::Service> nodes,
    std::shared_ptr<const backup::instances::Restorer> releases,
    std::shared_ptr<reconcile::TenantDBManager> tenant_db,
    std::shared_ptr<const tenantdb::Manager> tenant_dbs) {
  // The two tenant database managers get no such check. Past this line tenant_dbs must be non-null
  // at once, as its settings are read below, and tenant_db by the first key lookup.
  if (!cfg.BackupsEnabled() || !nodes) return nullptr;
  httpclient::Options http;
  http.timeout = kWalkRequestTimeout;
  auto walker = std::make_shared<backup::drill::LiveWalker>(backup::drill::LiveWalker::Options{
      .admin_dsn_for = [tenant_dbs](std::string_view database) -> Result<std::string> {
        return tenant_dbs->AdminDSNFor(database);
      },
      .http = std::make_shared<const httpclient::Client>(http),
      .log = LogThrough});
  auto scratch = std::make_shared<backup::drill::NodeDrill>(backup::drill::NodeDrill::Options{
      .db = pool,
      .dialer = nodes,
      .releases = std::move(releases),
      .live_key = [tenant_db](const std::string& id) { return tenant_db->AccessSigningKey(id); },
      .extensions = tenant_dbs->settings().Extensions,
      .restic_env = ResticEnv(cfg),
      .walker = walker,
      .storage_root = cfg.deployment.tenant_storage,
      .mcp_url = MCPTenantURL(cfg),
      .log = LogThrough});
  // The pool is copied, not moved, because the runner and the inserter both take it. Designated
  // initialisers run in order, so moving it into the first would leave the inserter a null pool.
  return std::make_shared<backup::drill::Runner>(
      backup::drill::Runner::Options{.db = pool,
                                     .drill = std::move(scratch),
                                     .queue = jobs::NewInserter(pool),
                                     .drill_hour = static_cast<int>(cfg.backup.drill_hour),
                                     .log = LogThrough});
}

}  // namespace steerd::cmd
