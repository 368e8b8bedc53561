#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <ctime>
#include <filesystem>

#include "backup/control_dump.h"
#include "backup/service.h"
#include "core/log.h"
#include "runtime/systemd/command.h"

namespace steerd::backup {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kWeek = 7 * kDay;
constexpr int64_t kCoolDown = 3'600'000;
const std::string kControlLastAt = "backup.controlLastAt";
const std::string kPruneLastAt = "backup.pruneLastAt";

}  // namespace

Status Service::Step(const Context& ctx) {
  ErrorList errs;
  // A restic that died (with an earlier process, or killed here by a
  // signal it could not handle) leaves its lock behind, and an exclusive one
  // fails every command of the sweep until it is gone.
  if (auto s = restic_.Unlock(ctx); !s) errs.Add(s.error());
  if (auto s =
          restic_.EnsureRepository(ctx, [&] { return store_.backups.RepositoryEverStored(ctx); });
      !s) {
    errs.Add(s.error().Wrap("backup repository"));
    return errs.Result();
  }
  const int64_t now = now_millis();
  auto due = store_.backups.ListTenantsDueScheduledBackup(ctx, now - kDay);
  if (!due) {
    errs.Add(due.error().Wrap("list due tenants"));
    return errs.Result();
  }
  for (const auto& t : *due) {
    if (CoolingDown(t.ID, now)) continue;
    if (auto s = Run(ctx, t.ID, kScheduled); !s) {
      errs.Add(s.error().Wrap(fmt::format("tenant {}", t.Slug)));
    }
  }
  if (auto s = ControlBackup(ctx, now); !s) errs.Add(s.error().Wrap("control backup"));
  if (auto s = PruneIfDue(ctx, now); !s) errs.Add(s.error().Wrap("restic prune"));
  return errs.Result();
}

bool Service::CoolingDown(const std::string& tenant_id, int64_t now) {
  Lock lock(lock_);
  (void)lock.Take(Context::Background());
  auto it = failed_at_.find(tenant_id);
  return it != failed_at_.end() && now - it->second < kCoolDown;
}

Status Service::ControlBackup(const Context& ctx, int64_t now) {
  auto due = SettingDue(ctx, kControlLastAt, now, kDay);
  if (!due) return std::unexpected(due.error());
  if (!*due) return {};
  auto secrets = restic_.Backup(ctx, {settings_.secrets_dir}, {std::string(kControlSecretsTag)});
  if (!secrets) return std::unexpected(secrets.error());

  // Removed when this ends, whatever the outcome; a kill leaves it to the
  // next start.
  auto dir = ControlDumpDir::Create();
  if (!dir) return std::unexpected(dir.error());

  auto conn = ParsePgConn(settings_.control_dsn);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::string> args{"--format=custom", "--file=" + dir->DumpPath()};
  args.insert(args.end(), conn->args.begin(), conn->args.end());
  auto dump = commander_->Run(
      ctx, runtime::systemd::Command{
               "pg_dump", std::move(args),
               runtime::systemd::MergeEnv(runtime::systemd::ProcessEnv(), conn->env), nullptr});
  if (!dump) return Wrap(dump.error(), "pg_dump control");
  auto db = restic_.Backup(ctx, {dir->path()}, {std::string(kControlDbTag)});
  if (!db) return std::unexpected(db.error());
  for (auto tag : {kControlSecretsTag, kControlDbTag}) {
    if (auto s = restic_.Forget(ctx, tag, kControlRetentionYears); !s) return s;
  }
  return WriteSetting(ctx, kControlLastAt, now);
}

Status Service::PruneIfDue(const Context& ctx, int64_t now) {
  // Restore drills read the repository in their hour; a prune would hold
  // restic's exclusive lock against them.
  std::time_t secs = static_cast<std::time_t>(now / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  if (local.tm_hour == settings_.drill_hour) return {};
  auto due = SettingDue(ctx, kPruneLastAt, now, kWeek);
  if (!due) return std::unexpected(due.error());
  if (!*due) return {};
  if (auto s = restic_.Prune(ctx); !s) return s;
  if (auto s = WriteSetting(ctx, kPruneLastAt, now); !s) return s;
  // Rows of snapshots forgotten before their retention marked them (or by
  // hand) are found here, against the whole repository.
  return MarkForgotten(ctx, std::nullopt);
}

Result<bool> Service::SettingDue(const Context& ctx, const std::string& key, int64_t now,
                                 int64_t period) {
  auto row = store_.settings.GetControlSetting(ctx, key);
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) return true;
    return std::unexpected(row.error());
  }
  int64_t last = 0;
  const std::string& v = row->Value;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), last);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return true;
  return now - last >= period;
}

Status Service::WriteSetting(const Context& ctx, const std::string& key, int64_t value) {
  auto r = store_.settings.UpsertControlSetting(ctx, {key, std::to_string(value), value, value});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace steerd::backup
