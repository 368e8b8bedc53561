#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "dbx/pool.h"
#include "dbx/schema.h"

namespace steerd::dbx {

// The table in which the runner records applied versions.
inline constexpr std::string_view kMigrationTable = "steerd_migration";

// A migration file parsed into the statements of its up section.
//
// File format: the version is the number the file name begins with. A line
// "-- +up" opens the up section and "-- +down" the down section; statements
// end at semicolons outside quotes, comments and dollar quotes; a statement
// whose body holds semicolons of its own may also be enclosed by the lines
// "-- +begin" and "-- +end" to be taken whole.
struct Migration {
  int64_t version = 0;
  std::string name;
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// Parses and orders a schema's migrations; fails on a file that is not .sql,
// a name without a version, a repeated version or a file without an up
// section.
Result<std::vector<Migration>> LoadMigrations(const Schema& schema);

// Splits SQL text into statements (see Migration for the rules).
std::vector<std::string> SplitStatements(std::string_view text);

// Applies every pending migration in ascending order, each file's up section
// in a transaction of its own that also records the version. The run holds a
// PostgreSQL advisory lock, so concurrent runs on one database wait for each
// other and the later ones find nothing to do. Fails with
// "migration provider: ..." for unusable files and "migrate up: ..." for a
// migration that fails (the earlier ones stay applied).
Status Migrate(const Context& ctx, Pool& pool, const Schema& schema);

// The versions recorded as applied, ascending; empty when the runner never ran.
Result<std::vector<int64_t>> AppliedVersions(const Context& ctx, DBTX& db);

}  // namespace steerd::dbx
