#include "dbx/migrate.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "core/ascii.h"
#include "core/id.h"

namespace steerd::dbx {
namespace {

// The advisory lock key of a migration run ("steerdmg" in ASCII), apart from
// every lock the application takes.
constexpr int64_t kMigrateLockKey = 0x73746565'72646d67;

// Whether the statement holds anything but white space and comments.
bool HasCode(std::string_view stmt) {
  size_t i = 0;
  while (i < stmt.size()) {
    char c = stmt[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (stmt.substr(i, 2) == "--") {
      size_t nl = stmt.find('\n', i);
      i = nl == std::string_view::npos ? stmt.size() : nl + 1;
    } else if (stmt.substr(i, 2) == "/*") {
      size_t end = stmt.find("*/", i + 2);
      i = end == std::string_view::npos ? stmt.size() : end + 2;
    } else {
      return true;
    }
  }
  return false;
}

void AddStatement(std::vector<std::string>& out, std::string_view stmt) {
  if (HasCode(stmt)) out.emplace_back(Trim(stmt, " \t\r\n"));
}

enum class Section { kNone, kUp, kDown };

}  // namespace

std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      size_t end = i + 1;
      while (end < text.size()) {
        if (text[end] == c) {
          if (end + 1 < text.size() && text[end + 1] == c) {
            end += 2;  // doubled quote inside the literal
            continue;
          }
          break;
        }
        ++end;
      }
      i = end + 1;
    } else if (text.substr(i, 2) == "--") {
      size_t nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl + 1;
    } else if (text.substr(i, 2) == "/*") {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '$') {
      size_t j = i + 1;
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) {
        ++j;
      }
      if (j < text.size() && text[j] == '$' &&
          !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        std::string_view tag = text.substr(i, j - i + 1);
        size_t end = text.find(tag, j + 1);
        i = end == std::string_view::npos ? text.size() : end + tag.size();
      } else {
        i = j;
      }
    } else if (c == ';') {
      AddStatement(out, text.substr(start, i - start + 1));
      start = ++i;
    } else {
      ++i;
    }
  }
  AddStatement(out, text.substr(start));
  return out;
}

Result<std::vector<Migration>> LoadMigrations(const Schema& schema) {
  std::vector<Migration> out;
  std::set<int64_t> seen;
  for (const auto& file : schema.files) {
    std::string_view name = file.name;
    if (name.find('/') != std::string_view::npos || name.size() < 4 ||
        name.substr(name.size() - 4) != ".sql") {
      return Fail(fmt::format("{}: not a .sql file at the root of the file set", name));
    }
    Migration m;
    m.name = std::string(name);
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), m.version);
    if (ec != std::errc() || ptr == name.data() || m.version <= 0 || (*ptr != '_' && *ptr != '.')) {
      return Fail(fmt::format("{}: file name does not begin with a version number", name));
    }
    if (!seen.insert(m.version).second) {
      return Fail(fmt::format("{}: version {} appears twice", name, m.version));
    }
    Section section = Section::kNone;
    bool seen_up = false;
    std::string chunk;
    bool in_block = false;
    std::string block;
    auto flush = [&] {
      auto& target = section == Section::kUp ? m.up : m.down;
      if (section != Section::kNone) {
        for (auto& s : SplitStatements(chunk)) target.push_back(std::move(s));
      }
      chunk.clear();
    };
    size_t pos = 0;
    std::string_view text = file.text;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      std::string_view marker = Trim(line, " \t\r\n");
      if (marker == "-- +up" || marker == "-- +down") {
        if (in_block) return Fail(fmt::format("{}: section marker inside -- +begin", name));
        flush();
        section = marker == "-- +up" ? Section::kUp : Section::kDown;
        seen_up = seen_up || section == Section::kUp;
      } else if (marker == "-- +begin") {
        if (in_block) return Fail(fmt::format("{}: -- +begin inside -- +begin", name));
        flush();
        in_block = true;
      } else if (marker == "-- +end") {
        if (!in_block) return Fail(fmt::format("{}: -- +end without -- +begin", name));
        in_block = false;
        auto& target = section == Section::kUp ? m.up : m.down;
        if (section != Section::kNone && HasCode(block)) {
          std::string_view body = Trim(block, " \t\r\n");
          target.emplace_back(body);
        }
        block.clear();
      } else if (in_block) {
        block.append(line);
        block += '\n';
      } else {
        chunk.append(line);
        chunk += '\n';
      }
    }
    if (in_block) return Fail(fmt::format("{}: -- +begin without -- +end", name));
    flush();
    if (!seen_up) return Fail(fmt::format("{}: no -- +up section", name));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

Result<std::vector<int64_t>> AppliedVersions(const Context& ctx, DBTX& db) {
  auto exists = db.QueryRowContext(ctx, "SELECT to_regclass($1) IS NOT NULL",
                                   Args(std::string(kMigrationTable)));
  if (!exists) return Fail(exists.error());
  bool present = false;
  if (auto st = exists->Scan(present); !st) return Fail(st.error());
  std::vector<int64_t> out;
  if (!present) return out;
  auto rows =
      db.QueryContext(ctx, fmt::format("SELECT version FROM {} ORDER BY version", kMigrationTable));
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->Size(); ++i) {
    int64_t v = 0;
    if (auto st = rows->At(i).Scan(v); !st) return Fail(st.error());
    out.push_back(v);
  }
  return out;
}

namespace {

Status ApplyOne(const Context& ctx, Lease& conn, const Migration& m) {
  if (auto r = conn.ExecContext(ctx, "BEGIN"); !r) return Fail(r.error());
  auto fail = [&](const Error& e) {
    (void)conn.ExecContext(ctx, "ROLLBACK");
    return Fail(e);
  };
  for (const auto& stmt : m.up) {
    if (auto r = conn.ExecContext(ctx, stmt); !r) return fail(r.error());
  }
  auto rec =
      conn.ExecContext(ctx,
                       fmt::format("INSERT INTO {} (version, name, applied_at) VALUES ($1, $2, $3)",
                                   kMigrationTable),
                       Args(m.version, m.name, NowMillis()));
  if (!rec) return fail(rec.error());
  if (auto r = conn.ExecContext(ctx, "COMMIT"); !r) return Fail(r.error());
  return {};
}

Status RunLocked(const Context& ctx, Lease& conn, const std::vector<Migration>& migrations) {
  auto create = conn.ExecContext(
      ctx, fmt::format("CREATE TABLE IF NOT EXISTS {} (version BIGINT PRIMARY KEY, "
                       "name TEXT NOT NULL, applied_at BIGINT NOT NULL)",
                       kMigrationTable));
  if (!create) return Fail(create.error());
  auto applied = AppliedVersions(ctx, conn);
  if (!applied) return Fail(applied.error());
  std::set<int64_t> done(applied->begin(), applied->end());
  for (const auto& m : migrations) {
    if (done.contains(m.version)) continue;
    if (auto st = ApplyOne(ctx, conn, m); !st) return Wrap(st.error(), m.name);
  }
  return {};
}

}  // namespace

Status Migrate(const Context& ctx, Pool& pool, const Schema& schema) {
  auto migrations = LoadMigrations(schema);
  if (!migrations) return Wrap(migrations.error(), "migration provider");
  auto conn = pool.Acquire(ctx);
  if (!conn) return Wrap(conn.error(), "migrate up");
  if (auto r = conn->ExecContext(ctx, "SELECT pg_advisory_lock($1)", Args(kMigrateLockKey)); !r) {
    conn->Discard();
    return Wrap(r.error(), "migrate up");
  }
  Status st = RunLocked(ctx, *conn, *migrations);
  // A session lock that cannot be released dies with its connection.
  auto unlock =
      conn->ExecContext(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)),
                        "SELECT pg_advisory_unlock($1)", Args(kMigrateLockKey));
  if (!unlock || !conn->conn().Reusable()) conn->Discard();
  if (!st) return Wrap(st.error(), "migrate up");
  return {};
}

}  // namespace steerd::dbx
