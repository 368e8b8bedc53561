/*
 * Fills the API's hook table from the subsystems the daemon has built. The callbacks capture
 * shared pointers by value, so a subsystem lives at least as long as the hooks that call it. Where
 * a function tests for an absent part, it returns before assigning the hooks that would need that
 * part, and the earlier assignments stay in force.
 */
#include "cmd/steerd/hooks.h"

#include <chrono>
#include <utility>

#include "cmd/steerd/local_units.h"
#include "feedback/forgejo.h"
#include "httpclient/client.h"

namespace steerd::cmd {

void UseWorkload(handlers::Hooks& hooks, const WorkloadParts& workload) {
  hooks.StopTenant = [runtime = workload.runtime](const Context& ctx, const std::string& slug) {
    return runtime->Stop(ctx, slug);
  };
  // StopTenant is already set, so a workload without the daemon's own runner can still be stopped;
  // the two hooks below need the runner itself.
  if (!workload.own) return;
  hooks.Local = LocalSupervisorOf(workload.own);
  hooks.PurgeStorage = [runner = workload.own](const Context& ctx, const std::string& slug) {
    return runner->PurgeStorage(ctx, slug);
  };
}

void UseTenantDatabases(handlers::Hooks& hooks,
                        std::shared_ptr<reconcile::TenantDBManager> tenant_db,
                        std::shared_ptr<tenantdb::Manager> manager) {
  hooks.DropTenantDB = [tenant_db](const Context& ctx, const std::string& id,
                                   const std::string& slug) {
    return tenant_db->DropDatabase(ctx, id, slug);
  };
  hooks.TenantDSN = [tenant_db](const std::string& id, const std::string& slug) {
    auto described = tenant_db->DescribeDatabase(id, slug);
    // Connection string first, database name second; the order is the only thing that tells the
    // two apart for the caller.
    return std::pair{std::move(described.AppDSN), std::move(described.DBName)};
  };
  // Dropping and describing go through tenant_db alone, so they stay set when there is no manager.
  if (!manager) return;
  hooks.RestoreTenantPassword = [manager](const Context& ctx, const std::string& id,
                                          const std::string& slug) {
    return manager->RestoreRolePassword(ctx, id, slug);
  };
}

void UseOpenAI(handlers::Hooks& hooks, std::shared_ptr<openai::Servicer> ai) {
  hooks.RevokeOpenAIKey = [ai](const Context& ctx, const std::string& id, const std::string& slug,
                               const std::string& kind) {
    return ai->RevokeCredential(ctx, id, slug, kind);
  };
}

void UseFeedback(handlers::Hooks& hooks, const config::File& cfg, const std::string& secret) {
  // Set ahead of the switch, so the key is in place with feedback disabled too.
  hooks.FeedbackSecret = secret;
  if (!cfg.feedback.enabled) return;
  httpclient::Options http;
  // The client is built for this creator alone, so the 15 seconds bind no other caller.
  http.timeout = std::chrono::seconds(15);
  hooks.FeedbackCreator = std::make_shared<feedback::Forgejo>(forge::IssuesSettings{
      cfg.feedback.forgejo_api_url, cfg.feedback.forgejo_repository, cfg.feedback.forgejo_token,
      std::make_shared<const httpclient::Client>(http)});
}

void UseBackups(handlers::Hooks& hooks, const BackupParts& backups) {
  hooks.Backups = backups.service;
  hooks.Drills = backups.drills;
  // Without this return ForgetBackups would capture a null service and dereference it when called.
  // A null service or null drills is still copied above.
  if (!backups.service) return;
  // An operator's deletion waits for a busy repository only as long as a
  // request may, and is answered that the repository is busy after that.
  hooks.ForgetBackups = [service = backups.service](const Context& ctx, const std::string& id) {
    return service->ForgetTenantForRequest(ctx, id);
  };
}

}  // namespace steerd::cmd
