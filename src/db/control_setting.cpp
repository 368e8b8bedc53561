#include "db/control_setting_queries.h"
#include "db/run.h"

namespace steerd::db {
namespace {

Status ScanSetting(const dbx::Row& row, ControlSetting& s) {
  return row.Scan(s.Key, s.Value, s.CreatedAt, s.UpdatedAt);
}

constexpr std::string_view kGetControlSetting =
    "-- name: GetControlSetting :one\n"
    "SELECT key, value, created_at, updated_at FROM control_setting\n"
    "WHERE key = $1";

constexpr std::string_view kUpsertControlSetting =
    "-- name: UpsertControlSetting :one\n"
    "INSERT INTO control_setting (key, value, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4)\n"
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at\n"
    "RETURNING key, value, created_at, updated_at";

// The conflict branch writes the stored row back onto itself instead of
// skipping, so the statement returns the winning row in both cases and a
// concurrent second writer (which waits for the first one's row lock) reads
// the first writer's value.
constexpr std::string_view kUpsertControlSettingFirstWriteWins =
    "-- name: UpsertControlSettingFirstWriteWins :one\n"
    "INSERT INTO control_setting (key, value, created_at, updated_at)\n"
    "VALUES ($1, $2, $3, $4)\n"
    "ON CONFLICT (key) DO UPDATE SET value = control_setting.value,\n"
    "    updated_at = control_setting.updated_at\n"
    "RETURNING key, value, created_at, updated_at";

// Only the values of the secret-bearing keys are sealed, under their key as
// associated data; every other value is stored and returned as given.
Result<std::string> StoredValue(const QueryHandle& q, std::string_view key,
                                const std::string& value) {
  if (!IsSecretSetting(key)) return value;
  auto sealed = q.SealSecret(value, key);
  if (!sealed) return Wrap(sealed.error(), "store setting " + std::string(key));
  return sealed;
}

Result<ControlSetting> Opened(const QueryHandle& q, Result<ControlSetting> stored) {
  if (!stored || !IsSecretSetting(stored->Key)) return stored;
  auto plain = q.OpenSecret(stored->Value, stored->Key);
  if (!plain) return Wrap(plain.error(), "read setting " + stored->Key);
  stored->Value = std::move(*plain);
  return stored;
}

}  // namespace

Result<ControlSetting> ControlSettingQueries::GetControlSetting(const Context& ctx,
                                                                const std::string& key) {
  return Opened(
      h_, run::One<ControlSetting>(h_.db(), ctx, kGetControlSetting, dbx::Args(key), ScanSetting));
}

Result<ControlSetting> ControlSettingQueries::UpsertControlSetting(
    const Context& ctx, const UpsertControlSettingParams& arg) {
  auto value = StoredValue(h_, arg.Key, arg.Value);
  if (!value) return Fail(value.error());
  return Opened(h_, run::One<ControlSetting>(
                        h_.db(), ctx, kUpsertControlSetting,
                        dbx::Args(arg.Key, *value, arg.CreatedAt, arg.UpdatedAt), ScanSetting));
}

Result<ControlSetting> ControlSettingQueries::UpsertControlSettingFirstWriteWins(
    const Context& ctx, const UpsertControlSettingFirstWriteWinsParams& arg) {
  auto value = StoredValue(h_, arg.Key, arg.Value);
  if (!value) return Fail(value.error());
  return Opened(h_, run::One<ControlSetting>(
                        h_.db(), ctx, kUpsertControlSettingFirstWriteWins,
                        dbx::Args(arg.Key, *value, arg.CreatedAt, arg.UpdatedAt), ScanSetting));
}

}  // namespace steerd::db
