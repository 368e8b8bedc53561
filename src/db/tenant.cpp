/*
 * Runs the SQL on the tenant table: creation, lookups, listings and narrow updates that write a
 * few columns at a time. The methods bind arguments by position and have ScanTenant read the
 * shared tenant column list, apart from the counts, the address list and the version report.
 * Writes of a state name the state they expect and change nothing if it has moved. The preview
 * calls work as a sequence: an absence is started, read back against a cutoff, marked as derouted,
 * and wiped by a reset or a push.
 */
#include "db/run.h"
#include "db/tenant_queries.h"
#include "db/tenant_row.h"
#include "db/text_array.h"

namespace steerd::db {
namespace {

// The state is left alone and not checked, so this can run whatever state the tenant is in.
constexpr std::string_view kClearTenantReseed =
    "-- name: ClearTenantReseed :one\n"
    "UPDATE tenant SET reseed_requested_at = NULL, updated_at = $2\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// A NULL parameter switches the filter off: no state counts all tenants, 'active' counts the
// active ones. The casts give the parameter a type, which the bare IS NULL test could not supply.
constexpr std::string_view kCountTenants =
    "-- name: CountTenants :one\n"
    "SELECT count(1) FROM tenant\n"
    "WHERE ($1::text IS NULL OR state = $1::text)";

// The request stamps, preview marks and reported version are not in the insert, so they start at
// the table's defaults and come back through RETURNING.
constexpr std::string_view kCreateTenant =
    "-- name: CreateTenant :one\n"
    "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, branch, seed_on_boot,\n"
    "    ephemeral, last_push_at, created_at, updated_at, public_host, tunnel_ip)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

constexpr std::string_view kGetTenant =
    "-- name: GetTenant :one\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE id = $1";

// Tenants without a branch cannot be found this way, since NULL equals nothing in SQL.
constexpr std::string_view kGetTenantByBranch =
    "-- name: GetTenantByBranch :one\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE branch = $1";

constexpr std::string_view kGetTenantBySlug =
    "-- name: GetTenantBySlug :one\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE slug = $1";

// The tenants of the ephemeral teardown, few among the archived ones: the
// index holds only them, so the read costs the same however many tenants
// were ever archived. The slug after which the list goes on lets a pass go
// past tenants an earlier pass could not tear down.
constexpr std::string_view kListArchivedEphemeralTenants =
    "-- name: ListArchivedEphemeralTenants :many\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE state = 'archived' AND ephemeral = 1 AND slug > $2\n"
    "ORDER BY slug\n"
    "LIMIT $1";

// The state is not part of the filter, so archived previews are listed as well. Oldest first.
constexpr std::string_view kListEphemeralPreviews =
    "-- name: ListEphemeralPreviews :many\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE ephemeral = 1 AND kind = 'preview' AND branch IS NOT NULL\n"
    "ORDER BY created_at ASC";

// Narrows ListEphemeralPreviews to those whose absence began at or before the cutoff. With $1 =
// 100, a preview absent since 100 is listed and one absent since 101 is not. The longest absent
// comes first.
constexpr std::string_view kListPreviewRetirementCandidates =
    "-- name: ListPreviewRetirementCandidates :many\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE ephemeral = 1 AND kind = 'preview' AND branch IS NOT NULL\n"
    "  AND preview_absent_since IS NOT NULL AND preview_absent_since <= $1\n"
    "ORDER BY preview_absent_since ASC";

// The states are listed one by one, so archived tenants stay out, and so would a state added later
// until it is named here.
constexpr std::string_view kListSelfHostedTenants =
    "-- name: ListSelfHostedTenants :many\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE hosting_kind = 'self_host' AND state IN ('provisioning', 'active', 'suspended')\n"
    "ORDER BY slug";

// The state is not considered, so the address of an archived tenant is reported as long as its row
// still holds it.
constexpr std::string_view kListTenantTunnelIPs =
    "-- name: ListTenantTunnelIPs :many\n"
    "SELECT tunnel_ip FROM tenant\n"
    "WHERE tunnel_ip IS NOT NULL";

// Ids with no tenant are missing from the answer.
constexpr std::string_view kListTenantsByIDs =
    "-- name: ListTenantsByIDs :many\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE id = ANY($1::uuid[])";

// Uses the same optional state filter as CountTenants, so the count and the pages agree on which
// tenants belong. OFFSET 20 with LIMIT 10 gives the 21st to the 30th newest.
constexpr std::string_view kListTenants =
    "-- name: ListTenants :many\n"
    "SELECT " STEERD_TENANT_COLUMNS
    " FROM tenant\n"
    "WHERE ($1::text IS NULL OR state = $1::text)\n"
    "ORDER BY created_at DESC\n"
    "OFFSET $2 LIMIT $3";

// Writes the instant anew on each call, unlike the start of the absence, which keeps its first
// value.
constexpr std::string_view kMarkPreviewDerouted =
    "-- name: MarkPreviewDerouted :one\n"
    "UPDATE tenant SET preview_derouted_at = $2, updated_at = $2\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// The expected state in the filter makes this and the other two writes of a
// tenant's state (RequestTenantReseed, SetTenantPush) a compare-and-set: a
// writer whose tenant moved since it read it gets no row and changes nothing.
constexpr std::string_view kMoveTenantState =
    "-- name: MoveTenantState :one\n"
    "UPDATE tenant SET state = $2, updated_at = $3\n"
    "WHERE id = $1 AND state = $4\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// Moves the state and stamps the request in one step, so the stamp is not set when the expected
// state no longer holds.
constexpr std::string_view kRequestTenantReseed =
    "-- name: RequestTenantReseed :one\n"
    "UPDATE tenant SET state = $2, reseed_requested_at = $3, updated_at = $3\n"
    "WHERE id = $1 AND state = $4\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// Clears both marks, so the next StartPreviewRetirementObservation counts the absence from its own
// instant.
constexpr std::string_view kResetPreviewRetirementObservation =
    "-- name: ResetPreviewRetirementObservation :one\n"
    "UPDATE tenant SET preview_absent_since = NULL, preview_derouted_at = NULL, updated_at = $2\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// A push also ends a running absence: with preview_absent_since back at NULL the tenant drops out
// of ListPreviewRetirementCandidates. All of it hangs on the state in $5, so a push that lost the
// race leaves the marks in place.
constexpr std::string_view kSetTenantPush =
    "-- name: SetTenantPush :one\n"
    "UPDATE tenant SET state = $2, last_push_at = $3, preview_absent_since = NULL,\n"
    "    preview_derouted_at = NULL, updated_at = $4\n"
    "WHERE id = $1 AND state = $5\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// $3 fills reported_at and updated_at alike, and the state is not checked.
constexpr std::string_view kSetTenantReportedVersion =
    "-- name: SetTenantReportedVersion :exec\n"
    "UPDATE tenant SET reported_version = $2, reported_at = $3, updated_at = $3\n"
    "WHERE id = $1";

constexpr std::string_view kSetTenantWgPublicKey =
    "-- name: SetTenantWgPublicKey :one\n"
    "UPDATE tenant SET wg_public_key = $2, updated_at = $3\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// COALESCE keeps the first instant. Started at 100 and again at 200, the row holds
// preview_absent_since 100 and updated_at 200, so repeated calls do not push the absence past the
// cutoff.
constexpr std::string_view kStartPreviewRetirementObservation =
    "-- name: StartPreviewRetirementObservation :one\n"
    "UPDATE tenant SET preview_absent_since = COALESCE(preview_absent_since, $2), updated_at = $2\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

// All listed columns are overwritten, so the caller passes the current value of what it wants to
// keep; a NULL tunnel_ip removes the address. Slug, state and branch are out of reach here.
constexpr std::string_view kUpdateTenant =
    "-- name: UpdateTenant :one\n"
    "UPDATE tenant SET display_name = $2, hosting_kind = $3, updated_at = $4, tunnel_ip = $5\n"
    "WHERE id = $1\n"
    "RETURNING " STEERD_TENANT_COLUMNS;

}  // namespace

// The id is the sole condition, so a missing row means that no such tenant exists.
Result<Tenant> TenantQueries::ClearTenantReseed(const Context& ctx,
                                                const ClearTenantReseedParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kClearTenantReseed, dbx::Args(arg.ID, arg.UpdatedAt),
                          ScanTenant);
}

// An empty optional is bound as NULL and counts tenants in all states. No match gives 0, not a
// missing row.
Result<int64_t> TenantQueries::CountTenants(const Context& ctx,
                                            const std::optional<std::string>& state) {
  return run::One<int64_t>(h_.db(), ctx, kCountTenants, dbx::Args(state), run::Value<int64_t>);
}

// Fourteen arguments in the order of the INSERT's column list. Several neighbours have the same
// type, so a swap would not be caught by the compiler.
Result<Tenant> TenantQueries::CreateTenant(const Context& ctx, const CreateTenantParams& arg) {
  return run::One<Tenant>(
      h_.db(), ctx, kCreateTenant,
      dbx::Args(arg.ID, arg.Slug, arg.DisplayName, arg.State, arg.HostingKind, arg.Kind, arg.Branch,
                arg.SeedOnBoot, arg.Ephemeral, arg.LastPushAt, arg.CreatedAt, arg.UpdatedAt,
                arg.PublicHost, arg.TunnelIp),
      ScanTenant);
}

Result<Tenant> TenantQueries::GetTenant(const Context& ctx, const std::string& id) {
  return run::One<Tenant>(h_.db(), ctx, kGetTenant, dbx::Args(id), ScanTenant);
}

// The branch is optional; an empty one is bound as NULL, matches nothing and ends as a missing
// row.
Result<Tenant> TenantQueries::GetTenantByBranch(const Context& ctx,
                                                const std::optional<std::string>& branch) {
  return run::One<Tenant>(h_.db(), ctx, kGetTenantByBranch, dbx::Args(branch), ScanTenant);
}

Result<Tenant> TenantQueries::GetTenantBySlug(const Context& ctx, const std::string& slug) {
  return run::One<Tenant>(h_.db(), ctx, kGetTenantBySlug, dbx::Args(slug), ScanTenant);
}

// Limit is $1 and After is $2, although the statement mentions After first. Among slugs a to e,
// After 'b' and Limit 2 give c and d; the next page passes 'd'. Because the comparison is strict,
// the slug passed in is not returned again.
Result<std::vector<Tenant>> TenantQueries::ListArchivedEphemeralTenants(
    const Context& ctx, const ListArchivedEphemeralTenantsParams& arg) {
  return run::Many<Tenant>(h_.db(), ctx, kListArchivedEphemeralTenants,
                           dbx::Args(arg.Limit, arg.After), ScanTenant);
}

Result<std::vector<Tenant>> TenantQueries::ListEphemeralPreviews(const Context& ctx) {
  return run::Many<Tenant>(h_.db(), ctx, kListEphemeralPreviews, {}, ScanTenant);
}

// An empty cutoff is bound as NULL, the comparison is then not true for any row, and the list
// comes back empty.
Result<std::vector<Tenant>> TenantQueries::ListPreviewRetirementCandidates(
    const Context& ctx, const std::optional<int64_t>& cutoff) {
  return run::Many<Tenant>(h_.db(), ctx, kListPreviewRetirementCandidates, dbx::Args(cutoff),
                           ScanTenant);
}

Result<std::vector<Tenant>> TenantQueries::ListSelfHostedTenants(const Context& ctx) {
  return run::Many<Tenant>(h_.db(), ctx, kListSelfHostedTenants, {}, ScanTenant);
}

// The element type is optional because the column is, but the filter drops NULLs, so the entries
// returned hold a value.
Result<std::vector<std::optional<std::string>>> TenantQueries::ListTenantTunnelIPs(
    const Context& ctx) {
  return run::Many<std::optional<std::string>>(h_.db(), ctx, kListTenantTunnelIPs, {},
                                               run::Value<std::optional<std::string>>);
}

// There is no ORDER BY, and an id given twice yields one row, so callers match on the tenant's id
// rather than on position.
Result<std::vector<Tenant>> TenantQueries::ListTenantsByIDs(const Context& ctx,
                                                            const std::vector<std::string>& ids) {
  return run::Many<Tenant>(h_.db(), ctx, kListTenantsByIDs, dbx::Args(UuidArray(ids)), ScanTenant);
}

// The arguments follow the placeholders: state, then offset, then limit.
Result<std::vector<Tenant>> TenantQueries::ListTenants(const Context& ctx,
                                                       const ListTenantsParams& arg) {
  return run::Many<Tenant>(h_.db(), ctx, kListTenants, dbx::Args(arg.State, arg.Offset, arg.Limit),
                           ScanTenant);
}

// PreviewDeroutedAt also becomes updated_at, so no second instant is passed.
Result<Tenant> TenantQueries::MarkPreviewDerouted(const Context& ctx,
                                                  const MarkPreviewDeroutedParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kMarkPreviewDerouted,
                          dbx::Args(arg.ID, arg.PreviewDeroutedAt), ScanTenant);
}

// State is the target and State_2 the state the caller last read. With State_2 'active' and the
// tenant already 'suspended', no row comes back; an unknown id looks the same, so a caller that
// must tell them apart reads the tenant again.
Result<Tenant> TenantQueries::MoveTenantState(const Context& ctx,
                                              const MoveTenantStateParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kMoveTenantState,
                          dbx::Args(arg.ID, arg.State, arg.UpdatedAt, arg.State_2), ScanTenant);
}

// State_2 is the expected state, bound last as $4. ReseedRequestedAt serves as the update instant
// too.
Result<Tenant> TenantQueries::RequestTenantReseed(const Context& ctx,
                                                  const RequestTenantReseedParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kRequestTenantReseed,
                          dbx::Args(arg.ID, arg.State, arg.ReseedRequestedAt, arg.State_2),
                          ScanTenant);
}

Result<Tenant> TenantQueries::ResetPreviewRetirementObservation(
    const Context& ctx, const ResetPreviewRetirementObservationParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kResetPreviewRetirementObservation,
                          dbx::Args(arg.ID, arg.UpdatedAt), ScanTenant);
}

// This move has five arguments, as the push and the update carry separate instants; the expected
// state is therefore $5 and not $4.
Result<Tenant> TenantQueries::SetTenantPush(const Context& ctx, const SetTenantPushParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kSetTenantPush,
                          dbx::Args(arg.ID, arg.State, arg.LastPushAt, arg.UpdatedAt, arg.State_2),
                          ScanTenant);
}

// Answers with a Status alone, so the updated tenant has to be read separately if it is needed.
Status TenantQueries::SetTenantReportedVersion(const Context& ctx,
                                               const SetTenantReportedVersionParams& arg) {
  return run::Exec(h_.db(), ctx, kSetTenantReportedVersion,
                   dbx::Args(arg.ID, arg.ReportedVersion, arg.ReportedAt));
}

Result<Tenant> TenantQueries::SetTenantWgPublicKey(const Context& ctx,
                                                   const SetTenantWgPublicKeyParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kSetTenantWgPublicKey,
                          dbx::Args(arg.ID, arg.WgPublicKey, arg.UpdatedAt), ScanTenant);
}

// UpdatedAt doubles as the start of the absence, and takes effect as such when none is running.
// The returned row shows which instant holds.
Result<Tenant> TenantQueries::StartPreviewRetirementObservation(
    const Context& ctx, const StartPreviewRetirementObservationParams& arg) {
  return run::One<Tenant>(h_.db(), ctx, kStartPreviewRetirementObservation,
                          dbx::Args(arg.ID, arg.UpdatedAt), ScanTenant);
}

// TunnelIp is bound last, after UpdatedAt, to match $5. The state is neither checked nor changed,
// so this does not compete with the compare-and-set moves.
Result<Tenant> TenantQueries::UpdateTenant(const Context& ctx, const UpdateTenantParams& arg) {
  return run::One<Tenant>(
      h_.db(), ctx, kUpdateTenant,
      dbx::Args(arg.ID, arg.DisplayName, arg.HostingKind, arg.UpdatedAt, arg.TunnelIp), ScanTenant);
}

}  // namespace steerd::db
