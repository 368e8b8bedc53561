/*
 * Keeps two kinds of short-lived, single-use records: broker flows, found by the hash of their
 * state, and broker codes, found by their own hash. Each is inserted by a create method and later
 * claimed by a consume method, which stamps the row and returns it in one statement. Both consume
 * methods first refuse a claim that carries no consumption instant. The hashes arrive ready made
 * in the arguments; none is computed here.
 */
#include "db/broker_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// Used only by the RETURNING clause of the claim, in the order ScanFlow reads. The insert spells
// out its own shorter list, so a new column has to be added in both places.
#define STEERD_FLOW_COLUMNS                                                                \
  "id, broker_state_hash, provider, tenant, redirect_uri, vyr_state, vyr_code_challenge, " \
  "upstream_verifier, nonce, expires_at, consumed_at, created_at"

#define STEERD_CODE_COLUMNS                                                             \
  "id, code_hash, tenant, redirect_uri, vyr_code_challenge, provider, subject, email, " \
  "email_verified, name, entra_tenant_id, hosted_domain, expires_at, consumed_at, created_at"

Status ScanFlow(const dbx::Row& row, BrokerFlow& f) {
  return row.Scan(f.ID, f.BrokerStateHash, f.Provider, f.Tenant, f.RedirectUri, f.VyrState,
                  f.VyrCodeChallenge, f.UpstreamVerifier, f.Nonce, f.ExpiresAt, f.ConsumedAt,
                  f.CreatedAt);
}

// EmailVerified sits between Email and Name, as in STEERD_CODE_COLUMNS; the scan goes by position,
// so the list and these fields must change together.
Status ScanCode(const dbx::Row& row, BrokerCode& c) {
  return row.Scan(c.ID, c.CodeHash, c.Tenant, c.RedirectUri, c.VyrCodeChallenge, c.Provider,
                  c.Subject, c.Email, c.EmailVerified, c.Name, c.EntraTenantID, c.HostedDomain,
                  c.ExpiresAt, c.ConsumedAt, c.CreatedAt);
}

// Leaves out consumed_at, the one column of the flow list that is not written here. A claim
// matches only while that column is null.
constexpr std::string_view kCreateBrokerFlow =
    "-- name: CreateBrokerFlow :exec\n"
    "INSERT INTO broker_flow (id, broker_state_hash, provider, tenant, redirect_uri, vyr_state,\n"
    "    vyr_code_challenge, upstream_verifier, nonce, expires_at, created_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

// Single use: the test and the stamp are one statement, so of two concurrent
// claims the second waits for the first one's row lock, re-checks the filter
// and finds the row consumed. A claim without a stamp matches nothing.
constexpr std::string_view kConsumeBrokerFlow =
    "-- name: ConsumeBrokerFlow :one\n"
    "UPDATE broker_flow SET consumed_at = $2\n"
    "WHERE broker_state_hash = $1 AND consumed_at IS NULL AND expires_at > $3\n"
    "  AND $2::bigint IS NOT NULL\n"
    "RETURNING " STEERD_FLOW_COLUMNS;

constexpr std::string_view kCreateBrokerCode =
    "-- name: CreateBrokerCode :exec\n"
    "INSERT INTO broker_code (id, code_hash, tenant, redirect_uri, vyr_code_challenge, provider,\n"
    "    subject, email, email_verified, name, entra_tenant_id, hosted_domain, expires_at,\n"
    "    created_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";

// Follows the same single-use rule as the flow claim. The expiry test is strict: with expires_at
// 1000, a claim bound with $3 = 999 succeeds and one with $3 = 1000 finds nothing.
constexpr std::string_view kConsumeBrokerCode =
    "-- name: ConsumeBrokerCode :one\n"
    "UPDATE broker_code SET consumed_at = $2\n"
    "WHERE code_hash = $1 AND consumed_at IS NULL AND expires_at > $3\n"
    "  AND $2::bigint IS NOT NULL\n"
    "RETURNING " STEERD_CODE_COLUMNS;

#undef STEERD_FLOW_COLUMNS
#undef STEERD_CODE_COLUMNS

// A claim that stamped nothing would leave the row claimable again, which
// defeats single use; it is refused before it reaches the database.
Status RequireClaimInstant(const std::optional<int64_t>& consumed_at, std::string_view what) {
  // Tests only that an instant is present, not its value, so an instant of 0 passes. The
  // statements repeat the null test, which keeps the rule even for a call that skips this check.
  if (consumed_at) return {};
  return Fail(ErrorKind::kValidation,
              "consume " + std::string(what) + ": the consumption instant is required");
}

}  // namespace

Status BrokerQueries::CreateBrokerFlow(const Context& ctx, const CreateBrokerFlowParams& arg) {
  return run::Exec(h_.db(), ctx, kCreateBrokerFlow,
                   dbx::Args(arg.ID, arg.BrokerStateHash, arg.Provider, arg.Tenant, arg.RedirectUri,
                             arg.VyrState, arg.VyrCodeChallenge, arg.UpstreamVerifier, arg.Nonce,
                             arg.ExpiresAt, arg.CreatedAt));
}

Result<BrokerFlow> BrokerQueries::ConsumeBrokerFlow(const Context& ctx,
                                                    const ConsumeBrokerFlowParams& arg) {
  // Returns before any statement runs, so a refused claim leaves the flow unconsumed and a later,
  // complete claim can still take it.
  if (auto st = RequireClaimInstant(arg.ConsumedAt, "broker flow"); !st) return Fail(st.error());
  // ExpiresAt is the instant the row's own expiry must lie after; it does not set a new expiry. An
  // unknown hash, a consumed flow and an expired one all match no row, so the result does not tell
  // them apart.
  return run::One<BrokerFlow>(h_.db(), ctx, kConsumeBrokerFlow,
                              dbx::Args(arg.BrokerStateHash, arg.ConsumedAt, arg.ExpiresAt),
                              ScanFlow);
}

Status BrokerQueries::CreateBrokerCode(const Context& ctx, const CreateBrokerCodeParams& arg) {
  // Fourteen arguments for fourteen placeholders, in the order of the insert's own column list.
  // The statement returns no row, so the caller learns only whether it succeeded.
  return run::Exec(
      h_.db(), ctx, kCreateBrokerCode,
      dbx::Args(arg.ID, arg.CodeHash, arg.Tenant, arg.RedirectUri, arg.VyrCodeChallenge,
                arg.Provider, arg.Subject, arg.Email, arg.EmailVerified, arg.Name,
                arg.EntraTenantID, arg.HostedDomain, arg.ExpiresAt, arg.CreatedAt));
}

Result<BrokerCode> BrokerQueries::ConsumeBrokerCode(const Context& ctx,
                                                    const ConsumeBrokerCodeParams& arg) {
  if (auto st = RequireClaimInstant(arg.ConsumedAt, "broker code"); !st) return Fail(st.error());
  // Binds hash, stamp and expiry bound as $1, $2 and $3. The last two are both instants, so
  // swapping them would not show as a type error but would stamp and compare the wrong values.
  return run::One<BrokerCode>(h_.db(), ctx, kConsumeBrokerCode,
                              dbx::Args(arg.CodeHash, arg.ConsumedAt, arg.ExpiresAt), ScanCode);
}

}  // namespace steerd::db
