/*
 * Compares a restored tenant with the live one through the eyes of a single employee.
 * ReadLiveState picks that employee from the live database and collects the tables and rows
 * changed since the dump. Walk turns the employee into one token per side and the changes into an
 * allowance, then hands both targets to a Comparer. The state must come first, because the tokens
 * and the allowance are both built from it.
 */
#include "backup/drill/walker.h"

#include "dbx/open.h"
#include "tenantdb/names.h"
#include "token/service.h"

namespace steerd::backup::drill {
namespace {

// The active employee with the most claims, the longest-standing first: the
// one who can see the most of the tenant's data.
constexpr std::string_view kWalkEmployee = R"(
SELECT e.id::text, coalesce(array_to_string(e.claims, ' '), '')
  FROM employee e
 WHERE e.deleted_at IS NULL
   AND EXISTS (SELECT 1 FROM employment_period p
                WHERE p.employee_id = e.id
                  AND p.starts_on <= current_date
                  AND (p.ends_on IS NULL OR p.ends_on >= current_date))
 ORDER BY coalesce(cardinality(e.claims), 0) DESC, e.created_at ASC, e.id
 LIMIT 1)";

// The bound is exclusive: with a highest dumped seq of 40, rows from 41 on count as changes.
// DISTINCT folds repeated edits of a row into one.
constexpr std::string_view kChangedSince =
    "SELECT DISTINCT table_name, row_id FROM audit_log WHERE seq > $1";

// Runs of blanks never yield empty entries: "a  b " gives a and b, and an employee without claims
// gives an empty list.
std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\r\n\f\v", at);
    if (at == std::string_view::npos) break;
    const size_t end = text.find_first_of(" \t\r\n\f\v", at);
    out.emplace_back(text.substr(at, end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

}  // namespace

Result<LiveState> LiveWalker::ReadLiveState(const Context& ctx, const WalkContext& wc) const {
  if (!o_.admin_dsn_for) return Fail("live database dsn: no tenant database manager");
  auto dsn = o_.admin_dsn_for(tenantdb::TenantNames(wc.slug).database);
  if (!dsn) return Wrap(dsn.error(), "live database dsn");
  auto pool = dbx::OpenUnmigrated(ctx, *dsn, dbx::PoolConfig{.MaxOpenConns = 1, .MaxIdleConns = 1});
  if (!pool) return Wrap(pool.error(), "open live database");
  // Closes the pool on every return below. Being declared after the pool, it is destroyed before
  // it, while the reference still holds.
  struct Closer {
    dbx::Pool& pool;
    ~Closer() { pool.Close(); }
  } closer{**pool};

  LiveState state;
  auto row = (*pool)->QueryRowContext(ctx, kWalkEmployee);
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return Fail("no active employee to walk as");
    return Wrap(row.error(), "pick walk employee");
  }
  std::string claims;
  if (auto st = row->Scan(state.employee_id, claims); !st)
    return Wrap(st.error(), "pick walk employee");
  state.claims = SplitBlanks(claims);

  auto rows = (*pool)->QueryContext(ctx, kChangedSince, dbx::Args(wc.audit_max_seq));
  if (!rows) return Wrap(rows.error(), "read post-dump audit rows");
  for (int i = 0; i < rows->Size(); i++) {
    std::string table, id;
    if (auto st = rows->At(i).Scan(table, id); !st) return Fail(st.error());
    // Tables and row IDs go into separate sets, so which table a row ID came from is not kept.
    state.changed_tables.insert(std::move(table));
    state.changed_row_ids.insert(std::move(id));
  }
  return state;
}

Result<Comparison> LiveWalker::Walk(const Context& ctx, const WalkContext& wc) const {
  auto state = o_.state ? o_.state(ctx, wc) : ReadLiveState(ctx, wc);
  if (!state) return Fail(state.error());
  const auto now = o_.clock ? o_.clock() : std::chrono::system_clock::now();
  // Both tokens share subject, claims and time and differ only in the signing key, so a difference
  // in the answers does not come from different rights.
  auto mint = [&](const std::string& key) {
    return token::Mint({.key = key,
                        .subject = state->employee_id,
                        .claims = state->claims,
                        .id = "restore-drill",
                        .now = now});
  };
  auto live_token = mint(wc.live_key);
  if (!live_token) return Fail(live_token.error());
  auto scratch_token = mint(wc.scratch_key);
  if (!scratch_token) return Fail(scratch_token.error());

  Allowance allowance{state->changed_tables, state->changed_row_ids, std::nullopt};
  // A dump time of 0 means unknown: since stays unset, and no updatedAt can then excuse a
  // difference.
  if (wc.dump_time_ms != 0)
    allowance.since =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(wc.dump_time_ms));
  Comparer comparer;
  comparer.http = o_.http;
  comparer.log = o_.log;
  comparer.label = wc.slug;
  comparer.binary_sample = 0;
  // The state was read once above, so each call returns the same allowance. It is captured by
  // value and does not depend on this function's locals.
  comparer.allowance = std::make_shared<AllowanceFunc>(
      [allowance](const Context&) -> Result<Allowance> { return allowance; });
  // Runs last before the comparison, after the database reads and the minting. Its error is
  // returned as it is, and nothing is compared.
  if (wc.live_check) {
    if (auto live = wc.live_check(ctx); !live) return std::unexpected(live.error());
  }
  return comparer.Compare(ctx, Target{wc.live_endpoint, *live_token, "live"},
                          Target{wc.scratch_endpoint, *scratch_token, "restored"});
}

}  // namespace steerd::backup::drill
