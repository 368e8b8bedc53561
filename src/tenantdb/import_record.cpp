// A tenant's import bookkeeping, carried across a promote: captured from the
// tenant database as JSON before, written back after.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "dbx/tx.h"
#include "dbx/value.h"
#include "tenantdb/manager.h"
#include "tenantdb/names.h"
#include "tenantdb/session.h"
#include "tenantdb/sql_text.h"

namespace steerd::tenantdb {
namespace {

// In the order rows depend on each other: sessions, their files, their runs.
constexpr std::array<std::string_view, 3> kImportTables = {"import_session", "import_file",
                                                           "import_run"};

bool IsImportTable(std::string_view name) {
  return std::find(kImportTables.begin(), kImportTables.end(), name) != kImportTables.end();
}

}  // namespace

Result<reconcile::ImportRecord> Manager::CaptureImportRecord(const Context& ctx, const std::string&,
                                                             const std::string& slug) {
  std::string database = TenantNames(slug).database;
  auto dsn = AdminDSNFor(database);
  if (!dsn) return Wrap(dsn.error(), "open " + database);
  auto tenant = Session::Open(ctx, *dsn);
  if (!tenant) return Wrap(tenant.error(), "open " + database);
  reconcile::ImportRecord record;
  for (auto table : kImportTables) {
    std::string name(table);
    auto rows = (*tenant)->QueryContext(
        ctx, "SELECT coalesce(jsonb_agg(to_jsonb(t)), '[]'::jsonb)::text FROM " +
                 dbx::QuoteIdentifier(name) + " t");
    if (!rows) return Wrap(rows.error(), "read " + name);
    if (rows->Size() != 1) return Fail("read " + name + ": expected one row");
    record.Tables.push_back({name, std::string(rows->At(0).Text(0))});
  }
  return record;
}

Status Manager::RestoreImportRecord(const Context& ctx, const std::string&, const std::string& slug,
                                    const reconcile::ImportRecord& record) {
  if (record.Tables.size() != kImportTables.size()) {
    return Fail(fmt::format("import record carries {} tables, want {}", record.Tables.size(),
                            kImportTables.size()));
  }
  for (const auto& t : record.Tables) {
    if (!IsImportTable(t.Name)) {
      return Fail(fmt::format("{} is not part of a tenant's import record", t.Name));
    }
  }
  std::string database = TenantNames(slug).database;
  auto dsn = AdminDSNFor(database);
  if (!dsn) return Wrap(dsn.error(), "open " + database);
  auto tenant = Session::Open(ctx, *dsn);
  if (!tenant) return Wrap(tenant.error(), "open " + database);
  auto tx = (*tenant)->Begin(ctx);
  if (!tx) return Fail(tx.error());
  // Children are cleared before their parents and loaded after them.
  for (auto t = record.Tables.rbegin(); t != record.Tables.rend(); ++t) {
    auto r = (*tx)->ExecContext(ctx, "DELETE FROM " + dbx::QuoteIdentifier(t->Name));
    if (!r) return Wrap(r.error(), "clear " + t->Name);
  }
  for (const auto& t : record.Tables) {
    std::string table = dbx::QuoteIdentifier(t.Name);
    auto r = (*tx)->ExecContext(ctx,
                                "INSERT INTO " + table +
                                    " SELECT * FROM jsonb_populate_recordset(NULL::" + table +
                                    ", $1::jsonb)",
                                dbx::Args(t.Rows));
    if (!r) return Wrap(r.error(), "load " + t.Name);
  }
  return (*tx)->Commit(ctx);
}

}  // namespace steerd::tenantdb
