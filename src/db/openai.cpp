/*
 * Stores one AI credential per tenant and keeps its API key sealed in the table. On the way in the
 * key is sealed before the statement runs; on the way out OpenKey replaces the sealed text with
 * the plain one, so callers pass and receive plain keys. Sealing and opening name the same
 * constant and must keep doing so.
 */
#include "db/openai_queries.h"
#include "db/run.h"
#include "db/text_array.h"

namespace steerd::db {
namespace {

#define STEERD_OPENAI_COLUMNS \
  "tenant_id, project_id, service_account_id, api_key, created_at, updated_at"

// ApiKey still holds the sealed text after this scan; OpenKey has to follow before the record
// leaves this code.
Status ScanCredential(const dbx::Row& row, TenantOpenaiCredential& c) {
  return row.Scan(c.TenantID, c.ProjectID, c.ServiceAccountID, c.ApiKey, c.CreatedAt, c.UpdatedAt);
}

constexpr std::string_view kDeleteOpenAICredential =
    "-- name: DeleteOpenAICredential :exec\n"
    "DELETE FROM tenant_openai_credential WHERE tenant_id = $1";

constexpr std::string_view kGetOpenAICredential =
    "-- name: GetOpenAICredential :one\n"
    "SELECT " STEERD_OPENAI_COLUMNS
    " FROM tenant_openai_credential\n"
    "WHERE tenant_id = $1";

// Tenants without a credential are simply absent and no order is promised, so match the rows by
// TenantID, not by position in the input.
constexpr std::string_view kListOpenAICredentialsByTenants =
    "-- name: ListOpenAICredentialsByTenants :many\n"
    "SELECT " STEERD_OPENAI_COLUMNS
    " FROM tenant_openai_credential\n"
    "WHERE tenant_id = ANY($1::uuid[])";

// A second write for a tenant replaces all but created_at: a row created at 100 and written again
// with both times 200 comes back with 100 and 200.
constexpr std::string_view kUpsertOpenAICredential =
    "-- name: UpsertOpenAICredential :one\n"
    "INSERT INTO tenant_openai_credential (" STEERD_OPENAI_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6)\n"
    "ON CONFLICT (tenant_id) DO UPDATE SET project_id = EXCLUDED.project_id,\n"
    "    service_account_id = EXCLUDED.service_account_id, api_key = EXCLUDED.api_key,\n"
    "    updated_at = EXCLUDED.updated_at\n"
    "RETURNING " STEERD_OPENAI_COLUMNS;

#undef STEERD_OPENAI_COLUMNS

// The stored key comes back plain; a key that does not open fails the read.
Result<TenantOpenaiCredential> OpenKey(const QueryHandle& q,
                                       Result<TenantOpenaiCredential> stored) {
  // Passes a failed read through unchanged, which lets callers hand over the result of run::One
  // without checking it first.
  if (!stored) return stored;
  auto key = q.OpenSecret(stored->ApiKey, kTenantOpenaiCredentialApiKey);
  if (!key) return Wrap(key.error(), "read the AI credential's key");
  stored->ApiKey = std::move(*key);
  return stored;
}

}  // namespace

Status OpenAIQueries::DeleteOpenAICredential(const Context& ctx, const std::string& tenant_id) {
  return run::Exec(h_.db(), ctx, kDeleteOpenAICredential, dbx::Args(tenant_id));
}

Result<TenantOpenaiCredential> OpenAIQueries::GetOpenAICredential(const Context& ctx,
                                                                  const std::string& tenant_id) {
  return OpenKey(h_, run::One<TenantOpenaiCredential>(h_.db(), ctx, kGetOpenAICredential,
                                                      dbx::Args(tenant_id), ScanCredential));
}

Result<std::vector<TenantOpenaiCredential>> OpenAIQueries::ListOpenAICredentialsByTenants(
    const Context& ctx, const std::vector<std::string>& tenant_ids) {
  auto rows = run::Many<TenantOpenaiCredential>(h_.db(), ctx, kListOpenAICredentialsByTenants,
                                                dbx::Args(UuidArray(tenant_ids)), ScanCredential);
  if (!rows) return rows;
  // One key that does not open fails the whole list; no partial result is returned.
  for (auto& row : *rows) {
    auto opened = OpenKey(h_, std::move(row));
    if (!opened) return Fail(opened.error());
    // The row was moved from above, so it must be assigned back before the list is returned.
    row = std::move(*opened);
  }
  return rows;
}

Result<TenantOpenaiCredential> OpenAIQueries::UpsertOpenAICredential(
    const Context& ctx, const UpsertOpenAICredentialParams& arg) {
  // Sealing comes first, so a failure here leaves the table untouched.
  auto sealed = h_.SealSecret(arg.ApiKey, kTenantOpenaiCredentialApiKey);
  if (!sealed) return Wrap(sealed.error(), "store the AI credential's key");
  // The key is opened from the returned row, not copied from the argument. An opening error
  // therefore comes after the statement has already run.
  return OpenKey(h_, run::One<TenantOpenaiCredential>(
                         h_.db(), ctx, kUpsertOpenAICredential,
                         dbx::Args(arg.TenantID, arg.ProjectID, arg.ServiceAccountID, *sealed,
                                   arg.CreatedAt, arg.UpdatedAt),
                         ScanCredential));
}

}  // namespace steerd::db
