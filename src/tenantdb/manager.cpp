/*
 * Derives a tenant's names and password from its slug and ID, then brings the server into line
 * with them through administrative sessions. The ensure and drop operations compute names and hand
 * the work to Ensure or Drop, while Describe builds connection strings without contacting a
 * server. Ensure sets up the role, then the database it owns, then what lives inside that
 * database; Drop removes the database before the role. Both check what exists as they go, so they
 * can be repeated after a partial failure. The only state kept between calls is the settings.
 */
#include "tenantdb/manager.h"

#include <fmt/format.h>

#include "core/text.h"
#include "dbx/tx.h"
#include "dbx/value.h"
#include "tenantdb/dsn.h"
#include "tenantdb/names.h"
#include "tenantdb/session.h"
#include "tenantdb/sql_text.h"

namespace steerd::tenantdb {
namespace {

constexpr std::string_view kRoleExists =
    "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)";
constexpr std::string_view kDatabaseOwner =
    "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1";
constexpr std::string_view kPublicSchemaExists =
    "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1)";
// The negatives are spelled out because this text also goes into ALTER ROLE, which leaves
// unmentioned attributes as they are: a role that had gained CREATEDB loses it at the next ensure.
constexpr std::string_view kRoleAttributes =
    "LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT NOREPLICATION NOBYPASSRLS";

Status Exec(const Context& ctx, dbx::Pool& pool, const std::string& sql, std::string_view what) {
  auto r = pool.ExecContext(ctx, sql);
  if (!r) return Wrap(r.error(), what);
  return {};
}

// The grants of one server parameter share one catalog row, which two
// sessions granting at once would both update ("tuple concurrently
// updated"); a transaction-scoped lock makes them take turns.
Status ParameterGrant(const Context& ctx, dbx::Pool& pool, const std::string& sql,
                      std::string_view what) {
  // Lock and statement must share one transaction. The lock lasts until that transaction ends, so
  // a waiting session starts its own change only after this one is committed.
  auto tx = pool.Begin(ctx);
  if (!tx) return Wrap(tx.error(), what);
  auto locked = (*tx)->ExecContext(
      ctx, "SELECT pg_advisory_xact_lock(hashtext('steerd: session_replication_role grants'))");
  if (!locked) return Wrap(locked.error(), what);
  if (auto r = (*tx)->ExecContext(ctx, sql); !r) return Wrap(r.error(), what);
  if (auto st = (*tx)->Commit(ctx); !st) return Wrap(st.error(), what);
  return {};
}

// " PASSWORD " and the password as the server keeps it, so the statement
// never carries the password itself.
Result<std::string> PasswordClause(const std::string& password, const std::string& role) {
  // The clause starts with a space because callers append it directly to a role name or an
  // attribute list.
  auto verifier = ScramVerifier(password, role);
  if (!verifier) return Fail(verifier.error());
  return " PASSWORD " + QuoteLiteral(*verifier);
}

// The owner of the database, or empty when it does not exist.
Result<std::string> DatabaseOwner(const Context& ctx, dbx::Pool& pool, const std::string& db) {
  auto rows = pool.QueryContext(ctx, kDatabaseOwner, dbx::Args(db));
  if (!rows) return Fail(rows.error());
  // Empty can stand for "no such database" because PostgreSQL allows no role with an empty name.
  if (rows->Empty()) return std::string();
  return std::string(rows->At(0).Text(0));
}

// Every role may connect to a new database, so each tenant's role could
// read the catalogs of every other tenant's database; only the owner
// connects. The owner itself can lock its database (through the SQL console,
// say), so every ensure gives back what a connection needs.
Status OwnerOnlyConnects(const Context& ctx, dbx::Pool& admin, const std::string& database,
                         const std::string& role) {
  const std::string db = dbx::QuoteIdentifier(database);
  // The third statement matters to Ensure itself: with ALLOW_CONNECTIONS false not even a
  // superuser gets in, and Ensure connects to this database next. A limit of -1 means no limit,
  // and clearing IS_TEMPLATE keeps the database droppable, since PostgreSQL refuses to drop a
  // template.
  const std::string statements[] = {
      "REVOKE CONNECT ON DATABASE " + db + " FROM PUBLIC",
      "GRANT CONNECT ON DATABASE " + db + " TO " + dbx::QuoteIdentifier(role),
      "ALTER DATABASE " + db + " WITH ALLOW_CONNECTIONS true CONNECTION LIMIT -1 IS_TEMPLATE false",
  };
  for (const auto& sql : statements) {
    if (auto st = Exec(ctx, admin, sql, "restrict connect"); !st) return st;
  }
  return {};
}

// Since PostgreSQL 15 only the database owner's implicit role may create in
// schema public, and a NOINHERIT role does not use that membership; the
// tenant role gets the right itself.
Status GrantPublicSchema(const Context& ctx, Session& tenant, const std::string& role) {
  auto exists = tenant.QueryBool(ctx, kPublicSchemaExists, "public");
  if (!exists) return Wrap(exists.error(), "grant schema public");
  // The schema may have been dropped from the database; a GRANT on it would then fail, so its
  // absence counts as success.
  if (!*exists) return {};
  return Exec(ctx, *tenant, "GRANT USAGE, CREATE ON SCHEMA public TO " + dbx::QuoteIdentifier(role),
              "grant schema public");
}

}  // namespace

Manager::Manager(Settings settings) : s_(std::move(settings)) {}

void Manager::Log(const std::string& line) const {
  // Calling an empty std::function throws, so without a logger the line is dropped here.
  if (s_.Logger) s_.Logger(line);
}

std::string Manager::AccessSigningKey(const std::string& tenant_id) {
  return SigningKey(s_.Secret, tenant_id);
}

Result<std::string> Manager::AdminDSNFor(std::string_view database) const {
  // The namespace is needed: inside the class the plain name finds this one-argument member, which
  // hides the free function.
  return tenantdb::AdminDSNFor(s_.AdminDSN, database);
}

reconcile::TenantDB Manager::Describe(const std::string& tenant_id, const std::string& slug) const {
  // Uses the same derivations as EnsureDatabase, so the strings match what was set on the server.
  // The slug "Acme-Co" gives "vyr_t_acme_co" for both database and role.
  Names n = TenantNames(slug);
  std::string password = RolePassword(s_.Secret, tenant_id);
  std::string sslmode = s_.AppSSLMode.empty() ? "disable" : s_.AppSSLMode;
  reconcile::TenantDB out;
  out.Cluster = s_.Cluster;
  out.DBName = n.database;
  out.AppDSN = ConnectionURL(n.role, password, s_.AppHost, n.database, sslmode);
  AdminEndpoint admin = EndpointOf(s_.AdminDSN);
  // Without a host in the administrative DSN, DirectDSN stays empty, which EnsureDatabase reports
  // in the log. Otherwise that DSN's own sslmode wins, and the application's fills in only when it
  // names none.
  if (!admin.host.empty()) {
    out.DirectDSN = ConnectionURL(n.role, password, admin.host, n.database,
                                  admin.sslmode.empty() ? sslmode : admin.sslmode);
  }
  return out;
}

reconcile::TenantDB Manager::DescribeDatabase(const std::string& tenant_id,
                                              const std::string& slug) {
  return Describe(tenant_id, slug);
}

// The order is fixed: the role must exist before CREATE DATABASE can name it as owner, and the
// database must exist and accept connections before the second session opens. The steps are not
// one transaction, so a failure leaves the earlier ones in place and a later call goes on from
// there.
Status Manager::Ensure(const Context& ctx, const std::string& database, const std::string& role,
                       const std::string& password, const std::vector<std::string>& extensions) {
  auto admin = Session::Open(ctx, s_.AdminDSN);
  if (!admin) return Wrap(admin.error(), "open admin");

  // PostgreSQL has no CREATE ROLE IF NOT EXISTS, so this answer picks the verb. Either way the
  // attributes and the password are set anew, which also repairs a role that was changed by hand.
  auto role_exists = admin->QueryBool(ctx, kRoleExists, role);
  if (!role_exists) return Wrap(role_exists.error(), "check role");
  auto with_password = PasswordClause(password, role);
  if (!with_password) return Wrap(with_password.error(), "ensure role");
  std::string ddl = fmt::format("{} ROLE {} WITH {}{}", *role_exists ? "ALTER" : "CREATE",
                                dbx::QuoteIdentifier(role), kRoleAttributes, *with_password);
  if (auto st = Exec(ctx, **admin, ddl, "ensure role"); !st) return st;
  // This parameter is normally reserved to superusers; the grant lets the NOSUPERUSER tenant role
  // set it.
  if (auto st = ParameterGrant(
          ctx, **admin,
          "GRANT SET ON PARAMETER session_replication_role TO " + dbx::QuoteIdentifier(role),
          "grant session_replication_role");
      !st) {
    return st;
  }

  auto owner = DatabaseOwner(ctx, **admin, database);
  if (!owner) return Wrap(owner.error(), "check database");
  if (owner->empty()) {
    // CREATE DATABASE is refused inside a transaction block, so it runs directly on the pool.
    auto st = Exec(ctx, **admin,
                   fmt::format("CREATE DATABASE {} OWNER {}", dbx::QuoteIdentifier(database),
                               dbx::QuoteIdentifier(role)),
                   "create database");
    if (!st) return st;
  } else if (*owner != role) {
    // Handing another role's database to this tenant would mix two tenants'
    // data; it takes an operator to sort out.
    return Fail(fmt::format("check database: database {} is owned by {}, not by role {}", database,
                            *owner, role));
  }
  // Runs for a found database as well as a new one, so altered connection settings are undone
  // before the session below needs them.
  if (auto st = OwnerOnlyConnects(ctx, **admin, database, role); !st) return st;

  // Extensions and schema grants apply only to the database one is connected to, hence a second
  // session with the administrative user on the tenant's database.
  auto dsn = AdminDSNFor(database);
  if (!dsn) return Wrap(dsn.error(), "open tenant admin");
  auto tenant = Session::Open(ctx, *dsn);
  if (!tenant) return Wrap(tenant.error(), "open tenant admin");
  // Extensions are created in list order and the first failure ends the call. One already
  // installed is left as it is, at its present version.
  for (const auto& ext : extensions) {
    std::string name = Sanitize(ext);
    auto st = Exec(ctx, **tenant, "CREATE EXTENSION IF NOT EXISTS " + dbx::QuoteIdentifier(name),
                   "create extension " + name);
    if (!st) return st;
  }
  return GrantPublicSchema(ctx, *tenant, role);
}

// The order follows PostgreSQL's rules: a role cannot be dropped while it owns a database or still
// holds a granted privilege, so the database goes first, then the parameter grant, then the role.
Status Manager::Drop(const Context& ctx, const std::string& database, const std::string& role) {
  auto admin = Session::Open(ctx, s_.AdminDSN);
  if (!admin) return Wrap(admin.error(), "open admin");
  // A drop is repeated freely (a retried deletion, the gateway's first run
  // on a new control database), so the log names only what it removed.
  auto owner = DatabaseOwner(ctx, **admin, database);
  if (!owner) return Wrap(owner.error(), "check database");
  // Must be read before the drop, after which the database is gone in either case.
  const bool had_database = !owner->empty();
  // Late sessions are forced out by the drop itself.
  (void)(*admin)->QueryContext(
      ctx, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
      dbx::Args(database));
  // The result of the termination query above is ignored; this statement decides whether the drop
  // succeeded. FORCE also ends sessions opened since then, and IF EXISTS lets a repeated call
  // pass.
  if (auto st = Exec(ctx, **admin,
                     "DROP DATABASE IF EXISTS " + dbx::QuoteIdentifier(database) + " WITH (FORCE)",
                     "drop database");
      !st) {
    return st;
  }
  auto role_exists = admin->QueryBool(ctx, kRoleExists, role);
  if (!role_exists) return Wrap(role_exists.error(), "check role");
  // REVOKE fails for a role that does not exist, and it has no IF EXISTS form for that, so a
  // missing role skips it.
  if (*role_exists) {
    auto st = ParameterGrant(
        ctx, **admin,
        "REVOKE SET ON PARAMETER session_replication_role FROM " + dbx::QuoteIdentifier(role),
        "revoke session_replication_role");
    if (!st) return st;
  }
  if (auto st =
          Exec(ctx, **admin, "DROP ROLE IF EXISTS " + dbx::QuoteIdentifier(role), "drop role");
      !st) {
    return st;
  }
  // Reached only after both drops succeeded. When neither object existed, nothing is logged.
  if (had_database && *role_exists) {
    Log(fmt::format("reconcile: dropped database {} (role {})", database, role));
  } else if (had_database) {
    Log(fmt::format("reconcile: dropped database {} (no role {})", database, role));
  } else if (*role_exists) {
    Log(fmt::format("reconcile: dropped role {} (no database {})", role, database));
  }
  return {};
}

Result<reconcile::TenantDB> Manager::EnsureDatabase(const Context& ctx,
                                                    const std::string& tenant_id,
                                                    const std::string& slug) {
  Names n = TenantNames(slug);
  // The password is derived from the tenant ID, the names from the slug; Describe below must get
  // the same pair or its strings would not log in.
  auto st = Ensure(ctx, n.database, n.role, RolePassword(s_.Secret, tenant_id), s_.Extensions);
  if (!st) return Fail(st.error());
  reconcile::TenantDB out = Describe(tenant_id, slug);
  Log(fmt::format("reconcile: ensured tenant database {} (role {}) on {}", n.database, n.role,
                  s_.Cluster));
  if (out.DirectDSN.empty()) {
    Log(fmt::format(
        "reconcile: no direct endpoint derivable from the tenant admin DSN, so {} gets no "
        "VYR_DB_DIRECT and its archives stay CSV-only, which cannot be restored",
        n.database));
  }
  return out;
}

Status Manager::RestoreRolePassword(const Context& ctx, const std::string& tenant_id,
                                    const std::string& slug) {
  const std::string role = TenantNames(slug).role;
  // The verifier is made before a session is opened, so a failure here costs no connection.
  auto with_password = PasswordClause(RolePassword(s_.Secret, tenant_id), role);
  if (!with_password) return Wrap(with_password.error(), "restore password");
  auto admin = Session::Open(ctx, s_.AdminDSN);
  if (!admin) return Wrap(admin.error(), "open admin");
  // ALTER, never CREATE: a deletion may have dropped the role meanwhile.
  if (auto st = Exec(ctx, **admin, "ALTER ROLE " + dbx::QuoteIdentifier(role) + *with_password,
                     "restore password");
      !st) {
    return st;
  }
  Log(fmt::format("tenantdb: role {} refused its derived password, which is set again", role));
  return {};
}

Result<reconcile::TenantDB> Manager::ResetDatabase(const Context& ctx, const std::string& tenant_id,
                                                   const std::string& slug) {
  // A failed drop stops here, so the old database is never taken for the fresh one. If the second
  // step fails, calling again is enough, since dropping what is missing succeeds.
  if (auto st = DropDatabase(ctx, tenant_id, slug); !st) return Fail(st.error());
  return EnsureDatabase(ctx, tenant_id, slug);
}

// The tenant ID is left unnamed because names depend on the slug alone and dropping needs no
// password.
Status Manager::DropDatabase(const Context& ctx, const std::string&, const std::string& slug) {
  Names n = TenantNames(slug);
  return Drop(ctx, n.database, n.role);
}

Result<std::string> Manager::EnsureMCPDatabase(const Context& ctx, const std::string& password) {
  // Trimming serves only this check; the password is used below exactly as given, surrounding
  // spaces included.
  if (TrimSpace(password).empty()) return Fail("MCP database password is empty");
  if (password.find_first_of("\r\n") != std::string::npos) {
    return Fail("MCP database password must be a single line");
  }
  std::string name(kMCPName);
  // Database and role share one fixed name, and the empty list means no extensions are created.
  if (auto st = Ensure(ctx, name, name, password, {}); !st) return Fail(st.error());
  return ConnectionURL(name, password, s_.AppHost, name,
                       s_.AppSSLMode.empty() ? "disable" : s_.AppSSLMode);
}

// Only drops; the database comes back with the next EnsureMCPDatabase, which needs the password.
Status Manager::ResetMCPDatabase(const Context& ctx) {
  return Drop(ctx, std::string(kMCPName), std::string(kMCPName));
}

}  // namespace steerd::tenantdb
