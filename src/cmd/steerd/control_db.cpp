/*
 * Opens the control database and creates it first when the server reports that it does not exist.
 * OpenControlDatabase tries once, hands the failure to CreateMissingDatabase and opens again only
 * when that reports success. A creation goes ahead only if AddressOf finds the same host and port
 * in the control and the administrative connection string. The string helpers read only the
 * key=value form, so dbx converts a connection string before they see it.
 */
#include "cmd/steerd/control_db.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.h"
#include "core/text.h"
#include "dbx/dsn.h"
#include "dbx/open.h"
#include "dbx/schema.h"
#include "dbx/value.h"

namespace steerd::cmd {
namespace {

constexpr std::string_view kUndefinedDatabase = "3D000";
constexpr std::string_view kDuplicateDatabase = "42P04";

// One short-lived connection is all a creation needs.
constexpr dbx::PoolConfig kAdminPool{1, 0, std::chrono::seconds(10), std::chrono::minutes(1)};

// The value of one key of a key=value connection string as dbx writes it
// (values single-quoted, quotes and backslashes escaped by a backslash).
std::string KeyValue(std::string_view text, std::string_view key) {
  // For host='a b' port=5432 and the key port, the first round reads host with the value a b, and
  // the second returns 5432. The first match wins, and an absent key reads the same as an empty
  // value.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t eq = text.find('=', i);
    // Without another equals sign there is no further pair, so trailing blanks or a stray word are
    // ignored.
    if (eq == std::string_view::npos) break;
    std::string_view name = text.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A backslash that is the very last character is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      // Steps over the closing quote. After an unterminated value this leaves i one past the size,
      // which the outer loop's condition still treats as the end.
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ') value += text[i++];
    }
    if (name == key) return value;
  }
  return "";
}

// Whom the driver signs in as when the string names no user.
std::string DefaultUser() {
  // An empty PGUSER counts as unset; the account name of the effective user comes next.
  if (const char* u = std::getenv("PGUSER"); u && *u) return u;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "";
}

// Filling in the default lets a string without a port equal one that spells out 5432 when the two
// servers are compared.
std::string DefaultPort() {
  if (const char* p = std::getenv("PGPORT"); p && *p) return p;
  return "5432";
}

}  // namespace

Result<ServerAddress> AddressOf(std::string_view dsn) {
  auto kv = dbx::WithDatabase(dsn, "");
  if (!kv) return Fail(kv.error());
  ServerAddress a;
  a.host = KeyValue(*kv, "host");
  // libpq connects to hostaddr when both are given, so it decides which server the string leads
  // to.
  if (std::string addr = KeyValue(*kv, "hostaddr"); !addr.empty()) a.host = addr;
  a.port = KeyValue(*kv, "port");
  if (a.port.empty()) a.port = DefaultPort();
  a.user = KeyValue(*kv, "user");
  if (a.user.empty()) a.user = DefaultUser();
  return a;
}

Status CreateMissingDatabase(const Context& ctx, const config::Database& db,
                             const Error& open_failure) {
  // Without an administrative connection nothing can be created, so the caller gets the original
  // failure and not a later one that hides it.
  if (!open_failure.HasSqlState(kUndefinedDatabase) || TrimSpace(db.tenant_admin_dsn).empty()) {
    return Fail(open_failure);
  }
  auto name = dbx::DatabaseName(db.control_dsn);
  if (!name) return Fail(name.error());
  auto control = AddressOf(db.control_dsn);
  if (!control) return Fail(control.error());
  auto admin = AddressOf(db.tenant_admin_dsn);
  if (!admin) return Fail(admin.error());
  // The statement below needs both a database name and an owner.
  if (name->empty() || control->user.empty()) return Fail(open_failure);
  if (control->host != admin->host || control->port != admin->port) {
    return Fail(open_failure.Wrap(fmt::format(
        "database {} is missing and the administrative connection leads to another server "
        "({}:{}, not {}:{}); create it on the control server or point database.tenant_admin_dsn "
        "there",
        *name, admin->host.empty() ? "default" : admin->host, admin->port,
        control->host.empty() ? "default" : control->host, control->port)));
  }
  // This is the administrative database, so the control schema must not be applied to it; that
  // happens when OpenControlDatabase opens the new database.
  auto pool = dbx::OpenUnmigrated(ctx, db.tenant_admin_dsn, kAdminPool);
  if (!pool) return Fail(pool.error().Wrap("create database " + *name));
  // Closes the pool on every way out, early returns included. It refers to the pool and is
  // declared after it, so it is destroyed first.
  struct Closer {
    dbx::Pool& pool;
    ~Closer() { pool.Close(); }
  } closer{**pool};
  // PostgreSQL takes no bound parameters for names in CREATE DATABASE, so they are quoted as
  // identifiers and joined into the text.
  const std::string quoted = dbx::QuoteIdentifier(*name);
  auto created = (*pool)->ExecContext(
      ctx, "CREATE DATABASE " + quoted + " OWNER " + dbx::QuoteIdentifier(control->user));
  // Another daemon starting at the same moment created it first.
  if (!created && created.error().HasSqlState(kDuplicateDatabase)) return {};
  if (!created) return Fail(created.error().Wrap("create database " + *name));
  // Tenant roles live on the same server and every role may connect to a new
  // database; the owner, the control user, keeps its right as owner.
  auto restricted =
      (*pool)->ExecContext(ctx, "REVOKE CONNECT ON DATABASE " + quoted + " FROM PUBLIC");
  if (!restricted) return Fail(restricted.error().Wrap("restrict connect to database " + *name));
  Logf("created database {} on {}", *name, db.tenant_cluster);
  return {};
}

Result<std::shared_ptr<dbx::Pool>> OpenControlDatabase(const Context& ctx,
                                                       const config::Database& db) {
  auto limits = [] { return dbx::kControlPoolDefaults.FromEnv(dbx::kControlPoolEnvPrefix); };
  auto pool = dbx::Open(ctx, db.control_dsn, dbx::ControlSchema(), limits());
  if (pool) return pool;
  // Success also covers a database that another daemon created in the meantime.
  if (auto st = CreateMissingDatabase(ctx, db, pool.error()); !st) return Fail(st.error());
  return dbx::Open(ctx, db.control_dsn, dbx::ControlSchema(), limits());
}

}  // namespace steerd::cmd
