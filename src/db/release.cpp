/*
 * Inserts release rows and lists them a page at a time, newest first; both statements share one
 * column list and one scan function.
 */
#include "db/release_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

// ScanRelease reads these by position, and the placeholders and arguments of CreateRelease follow
// the same order, so a column added or moved here must change there too.
#define STEERD_RELEASE_COLUMNS "id, image_ref, channel, state, created_at, promoted_at, halt_reason"

Status ScanRelease(const dbx::Row& row, Release& r) {
  return row.Scan(r.ID, r.ImageRef, r.Channel, r.State, r.CreatedAt, r.PromotedAt, r.HaltReason);
}

constexpr std::string_view kCreateRelease =
    "-- name: CreateRelease :one\n"
    "INSERT INTO release (" STEERD_RELEASE_COLUMNS
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7)\n"
    "RETURNING " STEERD_RELEASE_COLUMNS;

// With a limit of 20 and an offset of 40 the list holds the 41st to 60th newest releases, fewer or
// none past the end.
constexpr std::string_view kListReleases =
    "-- name: ListReleases :many\n"
    "SELECT " STEERD_RELEASE_COLUMNS
    " FROM release\n"
    "ORDER BY created_at DESC\n"
    "LIMIT $1 OFFSET $2";

#undef STEERD_RELEASE_COLUMNS

}  // namespace

Result<Release> ReleaseQueries::CreateRelease(const Context& ctx, const CreateReleaseParams& arg) {
  return run::One<Release>(h_.db(), ctx, kCreateRelease,
                           dbx::Args(arg.ID, arg.ImageRef, arg.Channel, arg.State, arg.CreatedAt,
                                     arg.PromotedAt, arg.HaltReason),
                           ScanRelease);
}

Result<std::vector<Release>> ReleaseQueries::ListReleases(const Context& ctx,
                                                          const ListReleasesParams& arg) {
  return run::Many<Release>(h_.db(), ctx, kListReleases, dbx::Args(arg.Limit, arg.Offset),
                            ScanRelease);
}

}  // namespace steerd::db
