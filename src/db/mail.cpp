/*
 * Writes and reads a tenant's mail settings: each method binds its arguments by position to one
 * SQL text, and ScanMail turns the returned row into a TenantMail. One column list serves the
 * insert, the select and the RETURNING clauses, so its order, ScanMail's and that of the insert's
 * arguments must change together.
 */
#include "db/mail_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// Has to stay a string literal, since the statements below join it with their own text at compile
// time.
#define STEERD_MAIL_COLUMNS \
  "id, tenant_id, address, forward_to, ingest_enabled, status, created_at, updated_at"

// Fields are matched by position, not by name: the third column lands in m.Address.
Status ScanMail(const dbx::Row& row, TenantMail& m) {
  return row.Scan(m.ID, m.TenantID, m.Address, m.ForwardTo, m.IngestEnabled, m.Status, m.CreatedAt,
                  m.UpdatedAt);
}

constexpr std::string_view kCreateTenantMail =
    "-- name: CreateTenantMail :one\n"
    "INSERT INTO tenant_mail (" STEERD_MAIL_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)\n"
    "RETURNING " STEERD_MAIL_COLUMNS;

constexpr std::string_view kGetTenantMailByTenant =
    "-- name: GetTenantMailByTenant :one\n"
    "SELECT " STEERD_MAIL_COLUMNS
    " FROM tenant_mail\n"
    "WHERE tenant_id = $1";

// The address is the tenant's for good; only where mail goes changes.
constexpr std::string_view kUpdateTenantMail =
    "-- name: UpdateTenantMail :one\n"
    "UPDATE tenant_mail SET forward_to = $2, ingest_enabled = $3, status = $4, updated_at = $5\n"
    "WHERE tenant_id = $1\n"
    "RETURNING " STEERD_MAIL_COLUMNS;

#undef STEERD_MAIL_COLUMNS

}  // namespace

Result<TenantMail> MailQueries::CreateTenantMail(const Context& ctx,
                                                 const CreateTenantMailParams& arg) {
  return run::One<TenantMail>(
      h_.db(), ctx, kCreateTenantMail,
      dbx::Args(arg.ID, arg.TenantID, arg.Address, arg.ForwardTo, arg.IngestEnabled, arg.Status,
                arg.CreatedAt, arg.UpdatedAt),
      ScanMail);
}

Result<TenantMail> MailQueries::GetTenantMailByTenant(const Context& ctx,
                                                      const std::string& tenant_id) {
  return run::One<TenantMail>(h_.db(), ctx, kGetTenantMailByTenant, dbx::Args(tenant_id), ScanMail);
}

// Overwrites all three settings at once, so a caller changing one must pass the current values of
// the others. A tenant without a row gets none: the statement updates and does not insert.
Result<TenantMail> MailQueries::UpdateTenantMail(const Context& ctx,
                                                 const UpdateTenantMailParams& arg) {
  return run::One<TenantMail>(
      h_.db(), ctx, kUpdateTenantMail,
      dbx::Args(arg.TenantID, arg.ForwardTo, arg.IngestEnabled, arg.Status, arg.UpdatedAt),
      ScanMail);
}

}  // namespace steerd::db
