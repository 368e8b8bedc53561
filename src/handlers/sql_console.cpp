// The SQL console: one statement against a tenant's own database, bounded in
// time, rows and value size, audited.

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "auth/principal.h"
#include "core/role.h"
#include "core/text.h"
#include "handlers/answers.h"
#include "handlers/server.h"
#include "tenantdb/console.h"

namespace steerd::handlers {

// Runs one statement against the database of the tenant named in the request and answers its
// columns, rows and count. The checks of configuration, text, role and row limit come before the
// tenant is looked up, so a refused request touches no database here. The tenant record then
// yields the DSN through a hook, the statement runs, and the result is answered only once its
// audit row is written.
Result<api::RunTenantSqlResponseObject> Server::RunTenantSql(
    const api::RequestContext& ctx, api::RunTenantSqlRequestObject request) {
  using Resp = api::RunTenantSqlResponseObject;
  if (!hooks_.TenantDSN) return Resp(NotConfiguredKey("database.tenant_db_secret"));
  const api::TenantSqlRequest& body = request.body;
  const std::string sql(TrimSpace(body.sql));
  if (sql.empty()) return Resp(ValidationRefusal("sql is required"));
  const bool write = body.write.value_or(false);
  if (write) {
    // A request without the write flag counts as a read and skips this check; only a write asks
    // for the admin role.
    if (auto refused = auth::RequireRole(ctx, kRoleAdmin)) return Resp(*refused);
  }
  // An absent maxRows keeps the default. One out of range is refused rather than clamped, so 0 and
  // kConsoleMaxRows + 1 both fail.
  int limit = tenantdb::kConsoleDefaultRows;
  if (body.max_rows) {
    if (*body.max_rows < 1 || *body.max_rows > tenantdb::kConsoleMaxRows) {
      return Resp(ValidationRefusal(
          fmt::format("maxRows must be between 1 and {}", tenantdb::kConsoleMaxRows)));
    }
    limit = *body.max_rows;
  }
  auto found = Tenants().Get(ctx.Ctx(), IdText(request.tenant_id));
  if (!found) return Resp(FromError(found.error()));
  const auto [dsn, database] = hooks_.TenantDSN(found->ID, found->Slug);

  tenantdb::RestorePassword restore;
  if (hooks_.RestoreTenantPassword) {
    // Captures found by reference, so the callback must not be kept past this call. Without the
    // hook, restore stays empty.
    restore = [&](const Context& c) {
      return hooks_.RestoreTenantPassword(c, found->ID, found->Slug);
    };
  }
  auto ran = tenantdb::RunConsoleStatement(ctx.Ctx(), dsn, sql, write, limit, restore);
  if (!ran) {
    // The server refused the statement (syntax, a constraint, the read-only
    // transaction, its own timeout): the caller's to fix.
    if (!ran.error().SqlState().empty()) return Resp(ValidationRefusal(ran.error().Message()));
    // Without an SQLSTATE the failure is answered as internal, wrapped with the database's name
    // rather than the DSN.
    return Resp(Internal(ran.error().Wrap(fmt::format("run sql against {}", database))));
  }

  api::RunTenantSql200JSONResponse out;
  out.columns = std::move(ran->columns);
  out.rows = std::move(ran->rows);
  // Counted from out.rows because ran->rows has just been moved from; a truncated result counts
  // the rows returned.
  out.row_count = static_cast<int64_t>(out.rows.size());
  out.truncated = ran->truncated;
  out.read_only = ran->read_only;
  out.command = std::move(ran->command);
  out.database = database;

  nlohmann::json payload = {
      {"slug", found->Slug}, {"database", database}, {"rowCount", out.row_count}, {"write", write}};
  // The trimmed statement is recorded for writes only; a read's audit row has no statement text.
  if (write) payload["sql"] = sql;
  if (auto st = audit::WriteAudit(ctx, audit_, write ? "tenant.sql.write" : "tenant.sql.read",
                                  "tenant", found->ID, payload.dump());
      !st) {
    return Resp(Internal(st.error()));
  }
  return Resp(std::move(out));
}

}  // namespace steerd::handlers
