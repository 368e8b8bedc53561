/*
 * Inserts rows with fixed, minimal column values, so that a test passes only what it cares about.
 * Most helpers make a fresh id, bind it and hand it back through one shared executor, so the id
 * from one call feeds the next: a tenant, then its backup, then a drill or a copy of that backup.
 * The two helpers that add workloads return only a status. Statements run one at a time on the
 * handle they are given and no transaction is opened here, so rows written before a failure stay
 * unless the caller has a transaction around them.
 */
#pragma once

// Seeds rows of the control tables directly with SQL, for tests that need a
// tenant's dependants (backups, drills, copies, routes ...) whatever
// statements exist for them. Every helper returns the new row's id.

#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/id.h"
#include "dbx/dbtx.h"

namespace steerd::testrows {

// Hands back the id it was given, not one read from the database, so the caller must bind the same
// id in args.
inline Result<std::string> Exec(dbx::DBTX& db, std::string_view sql, const dbx::Params& args,
                                std::string id) {
  auto r = db.ExecContext(Context::Background(), sql, args);
  if (!r) return Fail(r.error());
  return id;
}

inline Result<std::string> Tenant(dbx::DBTX& db, const std::string& slug,
                                  const std::string& kind = "tenant",
                                  const std::string& state = "active") {
  std::string id = NewID();
  // $2 fills both slug and display_name, which leaves $3 for the state and $4 for the kind. The
  // bound order is therefore the reverse of the function's own kind, state order.
  return Exec(db,
              "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
              "updated_at) VALUES ($1, $2, $2, $3, 'hosted', $4, 1, 1)",
              dbx::Args(id, slug, state, kind), id);
}

inline Result<std::string> Route(dbx::DBTX& db, const std::string& tenant_id,
                                 const std::string& host, const std::string& status = "active") {
  std::string id = NewID();
  // The host is stored exactly as passed, with no domain added, unlike the route that Dependants
  // builds from a slug.
  return Exec(
      db,
      "INSERT INTO tenant_route (id, tenant_id, host, upstream_kind, upstream_target, status, "
      "created_at, updated_at) VALUES ($1, $2, $3, 'workload', '127.0.0.1:1', "
      "$4, 1, 1)",
      dbx::Args(id, tenant_id, host, status), id);
}

inline Result<std::string> Backup(dbx::DBTX& db, const std::string& tenant_id) {
  std::string id = NewID();
  // Apart from id and tenant the values are constants, so two backups of one tenant differ only in
  // their id.
  return Exec(db,
              "INSERT INTO backup (id, tenant_id, snapshot_ref, kind, started_at, status, "
              "created_at) VALUES ($1, $2, 'snap', 'manual', 1, 'ok', 1)",
              dbx::Args(id, tenant_id), id);
}

inline Result<std::string> Drill(dbx::DBTX& db, const std::string& tenant_id,
                                 const std::string& backup_id) {
  std::string id = NewID();
  // $1 is used twice: the drill's own new id also serves as node_id, so no node has to be seeded
  // first.
  return Exec(db,
              "INSERT INTO restore_drill (id, tenant_id, backup_id, node_id, started_at, status, "
              "created_at) VALUES ($1, $2, $3, $1, 1, 'ok', 1)",
              dbx::Args(id, tenant_id, backup_id), id);
}

// A snapshot copy of the source restored from the backup: a tenant row of
// kind "snapshot" and its snapshot instance.
inline Result<std::string> Copy(dbx::DBTX& db, const std::string& slug,
                                const std::string& source_id, const std::string& backup_id,
                                const std::string& state = "active", int64_t created_at = 1) {
  // The tenant row must come first because the instance row is keyed by its id. If the second
  // insert fails, the tenant row has already been written.
  auto id = Tenant(db, slug, "snapshot", state);
  if (!id) return id;
  // Only the instance row takes created_at; the tenant row keeps the constant 1 that Tenant
  // writes.
  return Exec(db,
              "INSERT INTO snapshot_instance (tenant_id, source_tenant_id, backup_id, expires_at, "
              "created_at, purpose) VALUES ($1, $2, $3, 9999999999999, $4, 'import')",
              dbx::Args(*id, source_id, backup_id, created_at), *id);
}

// A tenant workload whose active revision runs in the named unit; with an
// empty name the workload has no active revision, and with "missing" it names
// a revision that does not exist.
inline Status Workload(dbx::DBTX& db, const std::string& tenant_id, const std::string& slug,
                       const std::string& container) {
  const std::string workload = NewID();
  std::optional<std::string> active;
  // The revision id is chosen before either insert, so that the workload can name it and the
  // revision can later be stored under it.
  if (!container.empty()) active = NewID();
  auto r = db.ExecContext(Context::Background(),
                          "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, "
                          "desired_image, desired_state, active_revision_id, created_at, "
                          "updated_at) VALUES ($1, $2, 'tenant:' || $3, 'tenant', 'img:1', "
                          "'running', $4, 1, 1)",
                          dbx::Args(workload, tenant_id, slug, active));
  if (!r) return Fail(r.error());
  // With "missing" the workload already carries a new revision id, and stopping here leaves that
  // id pointing at no row.
  if (!active || container == "missing") return {};
  r = db.ExecContext(Context::Background(),
                     "INSERT INTO workload_revision (id, workload_id, image_ref, image_digest, "
                     "container_name, container_id, endpoint, state, created_at, updated_at) "
                     "VALUES ($1, $2, 'img:1', 'sha256:00', $3, 'c1', '127.0.0.1:9000', "
                     "'active', 1, 1)",
                     dbx::Args(*active, workload, container));
  if (!r) return Fail(r.error());
  return {};
}

// A deployment, storage, sign-in, mail, AI credential and route row, and a
// workload with one revision that is its active one.
inline Status Dependants(dbx::DBTX& db, const std::string& tenant_id, const std::string& slug) {
  // PostgreSQL refuses a statement bound with more parameters than it uses, so those without $2
  // need a list of their own.
  const dbx::Params by_id = dbx::Args(tenant_id);
  const dbx::Params by_id_and_slug = dbx::Args(tenant_id, slug);
  const std::pair<std::string_view, const dbx::Params*> statements[] = {
      {"INSERT INTO tenant_deployment (id, tenant_id, desired_image, release_channel, "
       "rollout_ring, desired_state, actual_state, created_at, updated_at) "
       "VALUES (gen_random_uuid(), $1, 'img:1', 'stable', 'prod', 'running', 'unknown', 1, 1)",
       &by_id},
      {"INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
       "backup_policy, created_at, updated_at) "
       "VALUES (gen_random_uuid(), $1, 'main', 'vyr_t_' || $2, 'dsn', '/blobs', 'daily', 1, 1)",
       &by_id_and_slug},
      {"INSERT INTO tenant_auth (id, tenant_id, mode, created_at, updated_at) "
       "VALUES (gen_random_uuid(), $1, 'broker', 1, 1)",
       &by_id},
      {"INSERT INTO tenant_mail (id, tenant_id, address, status, created_at, updated_at) "
       "VALUES (gen_random_uuid(), $1, $2 || '@mail.test', 'active', 1, 1)",
       &by_id_and_slug},
      {"INSERT INTO tenant_openai_credential (tenant_id, project_id, service_account_id, "
       "api_key, created_at, updated_at) VALUES ($1, 'p', 's', 'k', 1, 1)",
       &by_id},
      {"INSERT INTO tenant_route (id, tenant_id, host, upstream_kind, upstream_target, status, "
       "created_at, updated_at) VALUES (gen_random_uuid(), $1, $2 || '.example.test', "
       "'hosted_internal', '127.0.0.1:9000', 'active', 1, 1)",
       &by_id_and_slug},
  };
  for (const auto& [sql, args] : statements) {
    // Stops at the first failing insert, so the later rows and the workload are then not written.
    if (auto r = db.ExecContext(Context::Background(), sql, *args); !r) return Fail(r.error());
  }
  return Workload(db, tenant_id, slug, "vyr-tenant-a@" + slug + ".service");
}

// How many rows of the table hold the value in the column.
inline Result<int64_t> Count(dbx::DBTX& db, std::string_view table, std::string_view column,
                             const std::string& value) {
  // Table and column names cannot be bound as parameters, so they are pasted into the text and
  // must be plain identifiers written by the test. Only the value is bound.
  auto rows = db.QueryContext(
      Context::Background(),
      "SELECT count(1) FROM " + std::string(table) + " WHERE " + std::string(column) + " = $1",
      dbx::Args(value));
  if (!rows) return Fail(rows.error());
  int64_t n = 0;
  // A count without GROUP BY yields one row even when nothing matches, so row 0 exists.
  if (auto st = rows->At(0).Scan(n); !st) return Fail(st.error());
  return n;
}

}  // namespace steerd::testrows
