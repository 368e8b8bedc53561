/*
 * Writes and reads audit entries. Both methods pass a statement, its bound arguments and ScanAudit
 * to the run helpers, so a created entry and a listed one are decoded by the same code. The insert
 * returns the row as the database stored it, not an echo of the argument.
 */
#include "db/audit_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// The insert list, RETURNING and the select share this text. Its order must match ScanAudit and,
// for the insert, the order of the bound arguments; a column added here needs a change in both.
#define STEERD_AUDIT_COLUMNS "id, actor, action, target_type, target_id, payload, created_at"

Status ScanAudit(const dbx::Row& row, AuditLog& a) {
  return row.Scan(a.ID, a.Actor, a.Action, a.TargetType, a.TargetID, a.Payload, a.CreatedAt);
}

constexpr std::string_view kCreateAuditLog =
    "-- name: CreateAuditLog :one\n"
    "INSERT INTO audit_log (" STEERD_AUDIT_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7)\n"
    "RETURNING " STEERD_AUDIT_COLUMNS;

// Entries with equal instants are ordered by id as well, so that paging
// neither repeats nor skips any of them.
constexpr std::string_view kListAuditLog =
    "-- name: ListAuditLog :many\n"
    "SELECT " STEERD_AUDIT_COLUMNS
    " FROM audit_log\n"
    "WHERE ($1::text IS NULL OR target_type = $1::text)\n"
    "  AND ($2::text IS NULL OR target_id = $2::text)\n"
    "ORDER BY created_at DESC, id DESC\n"
    "OFFSET $3 LIMIT $4";

#undef STEERD_AUDIT_COLUMNS

}  // namespace

Result<AuditLog> AuditQueries::CreateAuditLog(const Context& ctx, const CreateAuditLogParams& arg) {
  return run::One<AuditLog>(h_.db(), ctx, kCreateAuditLog,
                            dbx::Args(arg.ID, arg.Actor, arg.Action, arg.TargetType, arg.TargetID,
                                      arg.Payload, arg.CreatedAt),
                            ScanAudit);
}

Result<std::vector<AuditLog>> AuditQueries::ListAuditLog(const Context& ctx,
                                                         const ListAuditLogParams& arg) {
  // Offset 20 with limit 10 gives entries 21 to 30, newest first. A limit left at its default of 0
  // gives no entries.
  return run::Many<AuditLog>(h_.db(), ctx, kListAuditLog,
                             dbx::Args(arg.TargetType, arg.TargetID, arg.Offset, arg.Limit),
                             ScanAudit);
}

}  // namespace steerd::db
