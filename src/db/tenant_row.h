#pragma once

// The tenant table's columns in table order and their scan, shared by every
// statement file that returns a Tenant. Private to the db module and to the
// benchmark that measures those statements' floor.

#include "core/error.h"
#include "db/models.h"
#include "dbx/value.h"

namespace steerd::db {

// The columns, each after the qualifier given as a string literal: "" for
// the table itself, "c." under the alias c.
#define STEERD_TENANT_COLUMNS_OF(q)                                                               \
  q "id, " q "slug, " q "display_name, " q "state, " q "hosting_kind, " q "kind, " q "branch, " q \
    "seed_on_boot, " q "ephemeral, " q "last_push_at, " q "created_at, " q "updated_at, " q       \
    "preview_absent_since, " q "preview_derouted_at, " q "reseed_requested_at, " q                \
    "public_host, " q "tunnel_ip, " q "wg_public_key, " q "reported_version, " q "reported_at"

#define STEERD_TENANT_COLUMNS STEERD_TENANT_COLUMNS_OF("")

// The tenants that are not to run, as core::NotToRun decides of one state,
// after the qualifier as above: every statement that stops, starts or routes
// tenants by their state says it with this clause.
#define STEERD_TENANT_NOT_TO_RUN(q) q "state IN ('suspended', 'archived')"

// Its negation, spelled as the predicate of the index of the tenants to run
// (idx_tenant_to_run), so the server reads that index for it.
#define STEERD_TENANT_TO_RUN(q) q "state NOT IN ('suspended', 'archived')"

// Of those, the tenants whose workloads a pass stops: an archived ephemeral
// tenant is its teardown's instead.
#define STEERD_TENANT_STOPPED_BY_PASS(q) \
  STEERD_TENANT_NOT_TO_RUN(q) " AND (" q "ephemeral = 0 OR " q "state <> 'archived')"

inline Status ScanTenant(const dbx::Row& row, Tenant& t) {
  return row.Scan(t.ID, t.Slug, t.DisplayName, t.State, t.HostingKind, t.Kind, t.Branch,
                  t.SeedOnBoot, t.Ephemeral, t.LastPushAt, t.CreatedAt, t.UpdatedAt,
                  t.PreviewAbsentSince, t.PreviewDeroutedAt, t.ReseedRequestedAt, t.PublicHost,
                  t.TunnelIp, t.WgPublicKey, t.ReportedVersion, t.ReportedAt);
}

}  // namespace steerd::db
