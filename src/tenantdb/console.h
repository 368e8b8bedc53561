#pragma once

// One operator statement against a tenant's database, on a connection of its
// own that ends with the call. The text runs as exactly one statement over
// the extended protocol, so no text can hold a second statement; a read runs
// on a connection opened read-only, inside a read-only transaction whose
// snapshot is taken before the text runs, so the text cannot switch it to
// writing; the timeouts are connection options, so the text cannot shed
// them either. Statements on roles and databases as a whole are refused
// before they reach the server.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace steerd::tenantdb {

inline constexpr int kConsoleDefaultRows = 200;
inline constexpr int kConsoleMaxRows = 5000;
// A longer value is cut to this many bytes followed by kConsoleCutMarker.
inline constexpr size_t kConsoleValueBytes = 4096;
inline constexpr std::string_view kConsoleCutMarker = "...[truncated]";
// What one answer may hold in memory, its rows counted as their values' bytes
// plus the cost of holding each value: a row that would pass it is not taken
// and the answer is marked truncated, as past the row limit. With the row and
// value caps alone, 5,000 rows of 1,664 columns could hold 34 GB. One row
// always fits (1,664 values of at most 4,110 bytes), and so do 5,000 rows of
// one value cut to its cap.
inline constexpr size_t kConsoleAnswerBytes = size_t{32} << 20;
// The whole call, connecting included.
inline constexpr auto kConsoleDeadline = std::chrono::seconds(35);

struct ConsoleResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt: SQL NULL
  bool truncated = false;  // more rows existed than were returned, or would not fit
  bool read_only = true;
  std::optional<std::string> command;  // "OK" for a statement without result set
};

// Sets the tenant role's password back to the derived one, on the server.
using RestorePassword = std::function<Status(const Context& ctx)>;

// Runs the statement on the application connection string with at most
// row_limit rows and kConsoleAnswerBytes. A refusal of the server keeps its SQLSTATE on the error;
// a database that cannot be reached, or turns the connection away for the
// moment, fails as kUnavailable; no error carries the connection string.
// When the server refuses the password and restore is given, the password
// is restored and the sign-in tried once more.
Result<ConsoleResult> RunConsoleStatement(const Context& ctx, const std::string& dsn,
                                          std::string_view sql, bool write, int row_limit,
                                          const RestorePassword& restore = nullptr);

}  // namespace steerd::tenantdb
