#pragma once

// Backup instances: a tenant's own backup booted as a temporary copy tenant,
// either a read-only view or an import trial that can be reset and promoted
// over its source. The service only validates and records requests, each in
// one transaction (an archive first waits for a reconcile pass's work on the
// copy), and asks for a reconcile pass; the reconciler provisions, restores,
// resets, promotes and tears the copies down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/service.h"
#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "tenant/service.h"

namespace steerd::backup::instances {

inline constexpr std::string_view kView = "view";
inline constexpr std::string_view kImport = "import";

struct Limits {
  std::chrono::milliseconds ttl{std::chrono::hours(24)};  // 0 or less: 24 hours
  int max_per_tenant = 0;                                 // 0 or less: no limit per source
  int max_total = 20;                                     // 0 or less: 20
};

// The per-tenant key that signs a trial's bearer token: the one the backup
// service signs its calls with.
using SigningKeys = SigningKeySource;

struct Instance {
  std::string TenantID;
  std::string BackupID;
  std::string Purpose;
  std::string Slug;
  std::string Host;
  std::string URL;
  std::string State;  // starting, ready, failed or expiring
  int64_t ExpiresAt = 0;
  std::string Error;

  bool operator==(const Instance&) const = default;
};

// An import trial's bearer token; empty for a view.
struct Access {
  std::string Token;
  int64_t ExpiresAt = 0;
};

// "YYYYMMDD-HHMM" of a Unix-millisecond instant, in UTC.
std::string Stamp(int64_t unix_ms);
// The copy's slug: the source slug (cut to fit) and "-<stamp>-<6 hex>" of the
// digest input, at most 63 characters.
std::string Label(std::string_view source_slug, int64_t finished_ms, std::string_view digest_input);
// The derived state of a copy from its tenant state and recorded error: a
// copy not to run (core::NotToRun) is expiring.
std::string InstanceState(std::string_view tenant_state, std::string_view error);

class Service {
 public:
  struct Settings {
    std::string base_host;
    std::string public_https_port;  // empty or "443": left out of URLs
    Limits limits;
    std::shared_ptr<SigningKeys> keys;  // null: no import trials
    std::function<bool()> trigger;      // asks for a reconcile pass
    std::function<std::chrono::system_clock::time_point()> now;
  };
  // q runs the statements outside transactions; db opens the transactions.
  Service(std::shared_ptr<dbx::Pool> db, db::Queries q, Settings settings);

  Result<std::vector<db::Backup>> ListBackups(const Context& ctx, const std::string& source_id);
  Result<std::vector<Instance>> List(const Context& ctx, const std::string& source_id);
  Result<Instance> Get(const Context& ctx, const std::string& source_id,
                       const std::string& instance_id);
  Result<std::pair<Instance, Access>> Create(const Context& ctx, const std::string& source_id,
                                             const std::string& backup_id,
                                             std::string_view purpose);
  Result<std::pair<Instance, Access>> Reset(const Context& ctx, const std::string& source_id,
                                            const std::string& instance_id);
  // The instance as it was before the request.
  Result<Instance> Promote(const Context& ctx, const std::string& source_id,
                           const std::string& instance_id);
  // Archives the copy (also one archived already) once a reconcile pass's
  // work on it has ended; refused (kConflict) when that work outlasts the
  // wait (tenant::Service::ArchiveHeld).
  Status Archive(const Context& ctx, const std::string& source_id, const std::string& instance_id);

 private:
  Result<Access> Grant(const Context& ctx, const std::string& copy_id, int64_t expires_at);
  Status WithinLimits(const Context& ctx, const db::Backup& backup, std::string_view purpose,
                      const std::string& source_id);
  std::string Host(std::string_view label) const;
  std::string URL(std::string_view host) const;
  int64_t NowMs() const;
  void Kick() const;

  std::shared_ptr<dbx::Pool> db_;
  db::Queries q_;
  Settings s_;
  tenant::Service tenants_;
};

}  // namespace steerd::backup::instances
