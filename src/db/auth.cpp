/*
 * Stores a tenant's sign-in settings and reads them back, for one tenant or for a batch. The three
 * statements return one column list, so a single scan decodes them all, whichever row type the
 * method hands out. Nothing here updates a row once it is inserted.
 */
#include "db/auth_queries.h"
#include "db/run.h"
#include "db/text_array.h"

namespace steerd::db {
namespace {

// The statements' own column order: providers and signup_admin_email ahead of
// the instants, whatever the table's physical order.
#define STEERD_AUTH_COLUMNS                                                         \
  "id, tenant_id, mode, issuer, audience, jwks_uri, client_id, scopes, providers, " \
  "signup_admin_email, created_at, updated_at"

// Takes the base record, so it fills both CreateTenantAuthRow and GetTenantAuthRow, which add no
// fields of their own. Columns are matched to fields by position: swapping two neighbouring text
// fields would still compile and would mix up their values.
Status ScanAuth(const dbx::Row& row, TenantAuthColumns& a) {
  return row.Scan(a.ID, a.TenantID, a.Mode, a.Issuer, a.Audience, a.JwksUri, a.ClientID, a.Scopes,
                  a.Providers, a.SignupAdminEmail, a.CreatedAt, a.UpdatedAt);
}

constexpr std::string_view kCreateTenantAuth =
    "-- name: CreateTenantAuth :one\n"
    "INSERT INTO tenant_auth (" STEERD_AUTH_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)\n"
    "RETURNING " STEERD_AUTH_COLUMNS;

constexpr std::string_view kGetTenantAuth =
    "-- name: GetTenantAuth :one\n"
    "SELECT " STEERD_AUTH_COLUMNS
    " FROM tenant_auth\n"
    "WHERE tenant_id = $1";

// There is no ORDER BY, so rows may come in any order and callers must match them by TenantID, not
// by the position of the id they asked for. An id given twice still yields its row once, and an
// empty array matches nothing.
constexpr std::string_view kListTenantAuthByTenants =
    "-- name: ListTenantAuthByTenants :many\n"
    "SELECT " STEERD_AUTH_COLUMNS
    " FROM tenant_auth\n"
    "WHERE tenant_id = ANY($1::uuid[])";

#undef STEERD_AUTH_COLUMNS

}  // namespace

Result<CreateTenantAuthRow> AuthQueries::CreateTenantAuth(const Context& ctx,
                                                          const CreateTenantAuthParams& arg) {
  return run::One<CreateTenantAuthRow>(
      h_.db(), ctx, kCreateTenantAuth,
      dbx::Args(arg.ID, arg.TenantID, arg.Mode, arg.Issuer, arg.Audience, arg.JwksUri, arg.ClientID,
                arg.Scopes, arg.Providers, arg.SignupAdminEmail, arg.CreatedAt, arg.UpdatedAt),
      ScanAuth);
}

Result<GetTenantAuthRow> AuthQueries::GetTenantAuth(const Context& ctx,
                                                    const std::string& tenant_id) {
  return run::One<GetTenantAuthRow>(h_.db(), ctx, kGetTenantAuth, dbx::Args(tenant_id), ScanAuth);
}

Result<std::vector<GetTenantAuthRow>> AuthQueries::ListTenantAuthByTenants(
    const Context& ctx, const std::vector<std::string>& tenant_ids) {
  // The whole list travels as one array parameter, so the statement text stays the same for any
  // number of tenants.
  return run::Many<GetTenantAuthRow>(h_.db(), ctx, kListTenantAuthByTenants,
                                     dbx::Args(UuidArray(tenant_ids)), ScanAuth);
}

}  // namespace steerd::db
