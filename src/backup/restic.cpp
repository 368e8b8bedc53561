/*
 * Runs the restic command line and turns its output into values and sentinel errors. Repository
 * operations build an argument list for RunWaiting, which deals with locks and calls Run, which
 * adds the environment and hands the command to the commander; Unlock and EnsureRepository call
 * Run directly. Two answers are kept under mu_: whether restic knows --retry-lock, and whether the
 * repository is ready. No operation here calls EnsureRepository, so a caller that may face a new
 * repository has to do so first.
 */
#include "backup/restic.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace steerd::backup {
namespace {

using Json = nlohmann::json;

// This is 4 MiB, 4,194,304 bytes; a line of exactly that length still passes.
constexpr size_t kMaxLine = 4 << 20;

// Calls fn on each line; a line longer than the limit fails the read, as a
// line reader with that buffer would.
template <typename Fn>
Status EachLine(std::string_view text, Fn fn) {
  // A true from fn ends the walk early and counts as success, so lines after it are not measured.
  // Text that ends in a newline yields no extra empty line.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return Fail("read restic output: token too long");
    if (fn(line)) return {};
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

std::optional<Json> ParseLine(std::string_view line) {
  // With exceptions turned off, text that is not JSON comes back as a discarded value, so callers
  // can skip stray lines instead of failing the whole read.
  auto j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string TextOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The wait as restic's --retry-lock takes it: whole minutes as such, else
// seconds rounded up, so restic never gives up before the bound.
std::string RetryLockText(std::chrono::nanoseconds wait) {
  using namespace std::chrono;
  if (wait % minutes(1) == nanoseconds::zero()) {
    return fmt::format("{}m", duration_cast<minutes>(wait).count());
  }
  // Adding one nanosecond less than a second before truncating rounds up: 1.5 s becomes "2s",
  // while an exact 90 s stays "90s".
  return fmt::format("{}s", duration_cast<seconds>(wait + seconds(1) - nanoseconds(1)).count());
}

}  // namespace

// Any length is accepted, so short ids pass as well as full ones; a name such as "latest" does
// not.
bool IsSnapshotID(std::string_view ref) {
  return !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string RedactRepository(std::string_view repo) {
  // A remote repository may carry its credentials in the URL's user part.
  auto scheme = repo.find("://");
  if (scheme == std::string_view::npos) return std::string(repo);
  auto start = scheme + 3;
  auto end = repo.find_first_of("/?#", start);
  // Searching backwards from the end of the authority keeps an '@' in the path from being taken
  // for the end of the user part.
  auto at = repo.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(repo);
  auto colon = repo.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(repo);
  return std::string(repo.substr(0, colon + 1)) + "xxxxx" + std::string(repo.substr(at));
}

// Each sentinel is a function-local static: built on the first call, whatever the start-up order
// of other files, and the same object on every later one.
const Error& ErrNoArchive() {
  static const Error e = Sentinel("no archive to read");
  return e;
}
const Error& ErrRepositoryNotConfigured() {
  static const Error e = Sentinel("backup repository not configured");
  return e;
}
const Error& ErrBackupRunning() {
  static const Error e = Sentinel("another backup is already running");
  return e;
}
const Error& ErrTenantNotRunning() {
  static const Error e = Sentinel("nothing running to back up");
  return e;
}
const Error& ErrRepositoryBusy() {
  static const Error e = Sentinel("backup repository is busy");
  return e;
}

const Error& ErrRepositoryUnreadable() {
  static const Error e = Sentinel("backup repository cannot be read");
  return e;
}

// The first line whose message_type is "summary" wins and ends the scan; progress lines and text
// that is not JSON are passed over.
Result<ResticSummary> ParseResticSummary(std::string_view output) {
  std::optional<ResticSummary> found;
  auto s = EachLine(output, [&](std::string_view line) {
    auto j = ParseLine(line);
    if (!j || TextOf(*j, "message_type") != "summary") return false;
    ResticSummary sum;
    sum.snapshot_id = TextOf(*j, "snapshot_id");
    if (auto it = j->find("total_bytes_processed"); it != j->end() && it->is_number_integer()) {
      sum.bytes_processed = it->get<int64_t>();
    }
    found = sum;
    return true;
  });
  if (!s) return std::unexpected(s.error());
  if (!found) return Fail("restic backup produced no summary line");
  // A row finished ok without a snapshot would offer a backup that cannot
  // be read back.
  if (TrimSpace(found->snapshot_id).empty()) {
    return Fail("restic backup's summary names no snapshot: nothing was stored");
  }
  return *found;
}

bool HoldsSnapshot(const std::vector<ResticSnapshot>& snapshots, std::string_view ref) {
  // Rows keep the id restic's backup summary named, which older versions
  // print in its short form.
  const std::string want = ToLower(TrimSpace(ref));
  // An empty prefix would match every snapshot, so a blank reference has to be refused before the
  // comparison.
  if (want.empty()) return false;
  return std::any_of(snapshots.begin(), snapshots.end(),
                     [&](const ResticSnapshot& s) { return ToLower(s.id).starts_with(want); });
}

// Compares in lower case, so the capitals in restic's wording do not matter. EnsureRepository
// relies on this to tell a repository that may need creating from other failures.
bool IsNoRepository(const Error& err) {
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("repository does not exist") != std::string::npos ||
         text.find("is there a repository at") != std::string::npos;
}

bool IsRepositoryLocked(const Error& err) {
  return err.Message().find("repository is already locked") != std::string::npos;
}

// 0.16.4 and 1.0 give true, 0.15.2 gives false, and output without a readable version gives false,
// which selects the slower but compatible path in RunWaiting.
bool VersionAcceptsRetryLock(std::string_view out) {
  // "restic 0.16.4 compiled with go1.21 on linux/amd64"
  auto at = out.find("restic ");
  if (at == std::string_view::npos) return false;
  int major = 0, minor = 0;
  if (std::sscanf(std::string(out.substr(at + 7)).c_str(), "%d.%d", &major, &minor) != 2) {
    return false;
  }
  return major > 0 || minor >= 16;
}

Restic::Restic(std::shared_ptr<runtime::systemd::Commander> commander, ResticSettings settings)
    : commander_(std::move(commander)), settings_(std::move(settings)) {
  // A value set here spares RetriesLock its version probe.
  retry_lock_ = settings_.retry_lock;
}

// Repository and password travel in the environment, which keeps the password out of the argument
// list that process listings show.
std::vector<std::string> Restic::Environment() const {
  std::vector<std::string> extra = settings_.env;
  extra.push_back("RESTIC_REPOSITORY=" + settings_.repository);
  extra.push_back("RESTIC_PASSWORD=" + settings_.password);
  return runtime::systemd::MergeEnv(runtime::systemd::ProcessEnv(), extra);
}

Result<std::string> Restic::Run(const Context& ctx, std::vector<std::string> args,
                                runtime::systemd::OutputSink sink) {
  runtime::systemd::Command cmd{"restic", std::move(args), Environment(), std::move(sink)};
  // Killed outright, restic leaves its lock in the repository; on SIGINT it
  // removes the lock before it exits.
  cmd.stop_signal = SIGINT;
  return commander_->Run(ctx, cmd);
}

bool Restic::RetriesLock(const Context& ctx) {
  // Held across the probe, so callers arriving together wait for one answer instead of each
  // starting restic.
  std::lock_guard lock(mu_);
  if (!retry_lock_) {
    auto out = commander_->Run(
        ctx, runtime::systemd::Command{"restic", {"version"}, Environment(), nullptr});
    // A restic that cannot even say its version fails the real command with
    // a clearer message; ask again next time.
    if (!out) return false;
    retry_lock_ = VersionAcceptsRetryLock(*out);
  }
  return *retry_lock_;
}

// Runs a command under a lock-wait bound: wait.until if the caller set a deadline, else own_wait
// from now. A lock that outlasts the bound comes back as ErrRepositoryBusy; other errors pass
// through. The first argument must be the subcommand, as the option is inserted right after it.
Result<std::string> Restic::RunWaiting(const Context& ctx, std::vector<std::string> args,
                                       std::chrono::milliseconds own_wait, const LockWait& wait,
                                       runtime::systemd::OutputSink sink) {
  const auto now = std::chrono::steady_clock::now();
  const auto give_up = wait.until.value_or(now + own_wait);
  Result<std::string> out;
  if (RetriesLock(ctx)) {
    // With no time left the option is omitted, and restic fails at once on a lock.
    if (give_up > now) {
      args.insert(args.begin() + 1, {"--retry-lock", RetryLockText(give_up - now)});
    }
    out = Run(ctx, std::move(args), std::move(sink));
  } else {
    // restic before 0.16 fails at once on a lock it finds. A lock left by a
    // process that died is cleared (restic's own rule never takes a live
    // one); a live one is waited for. restic takes its lock before it writes
    // a byte, so a sink has received nothing from a run that failed this way.
    bool unlocked = false;
    for (;;) {
      // args and sink are copied, not moved, because the loop may need them again.
      out = Run(ctx, args, sink);
      if (out || !IsRepositoryLocked(out.error())) break;
      if (!unlocked) {
        // Set before the attempt, so stale locks are cleared at most once per call. Success
        // retries immediately, even with a zero wait; failure falls through to the timed wait.
        unlocked = true;
        if (Unlock(ctx)) continue;
      }
      // Stops when the next try would start after the bound: with a 5 s retry interval and 3 s
      // left, it gives up now and keeps the lock error in out.
      if (std::chrono::steady_clock::now() + settings_.lock_retry > give_up) break;
      if (!ctx.SleepFor(settings_.lock_retry)) return std::unexpected(*ctx.Err());
    }
  }
  if (!out && IsRepositoryLocked(out.error())) {
    return Fail(ErrRepositoryBusy().Append(out.error().Message()));
  }
  return out;
}

Result<ResticSummary> Restic::Backup(const Context& ctx, const std::vector<std::string>& paths,
                                     const std::vector<std::string>& tags, const LockWait& wait) {
  std::vector<std::string> args{"backup"};
  args.insert(args.end(), paths.begin(), paths.end());
  for (const auto& t : tags) {
    args.push_back("--tag");
    args.push_back(t);
  }
  args.push_back("--json");
  // A zero wait means a live lock fails the backup unless the caller passes a deadline.
  auto out = RunWaiting(ctx, std::move(args), std::chrono::milliseconds::zero(), wait);
  if (!out) return std::unexpected(out.error());
  return ParseResticSummary(*out);
}

// Applies the retention rules to the snapshots carrying the tag. There is no --prune here, so the
// data they used stays in the repository until Prune runs.
Status Restic::Forget(const Context& ctx, std::string_view tag, int years, const ForgetHolds& holds,
                      const LockWait& wait) {
  // Zero or negative years count as one, so the rule never shrinks to nothing.
  const std::string keep = fmt::format("{}y", std::max(years, 1));
  std::vector<std::string> args{"forget"};
  // The empty --group-by value puts all matching snapshots in one group; by default restic groups
  // by host and paths and would apply the rules to each group separately.
  for (std::string a :
       {std::string("--tag"), std::string(tag), std::string("--group-by"), std::string(),
        std::string("--keep-within-daily"), std::string("30d"), std::string("--keep-within-weekly"),
        std::string("1y"), std::string("--keep-within-monthly"), keep,
        std::string("--keep-within-yearly"), keep}) {
    args.push_back(std::move(a));
  }
  // Holds only ever add to what is kept, since restic keeps a snapshot that any one rule selects.
  if (!holds.tag.empty()) {
    args.push_back("--keep-tag");
    args.emplace_back(holds.tag);
  }
  if (!holds.within.empty()) {
    args.push_back("--keep-within");
    args.emplace_back(holds.within);
  }
  auto out = RunWaiting(ctx, std::move(args), settings_.lock_wait, wait);
  if (!out) return std::unexpected(out.error());
  return {};
}

Result<std::vector<ResticSnapshot>> Restic::Snapshots(const Context& ctx, std::string_view tag,
                                                      const LockWait& wait) {
  // An empty tag means no filter; passed on, it would become a --tag option with an empty value.
  if (tag.empty()) return SnapshotsOfAny(ctx, {}, wait);
  return SnapshotsOfAny(ctx, {std::string(tag)}, wait);
}

Result<std::vector<ResticSnapshot>> Restic::SnapshotsOfAny(const Context& ctx,
                                                           const std::vector<std::string>& tags,
                                                           const LockWait& wait) {
  // restic keeps a snapshot that carries any one of the --tag options given.
  std::vector<std::string> args{"snapshots", "--json"};
  for (const auto& tag : tags) {
    args.push_back("--tag");
    args.push_back(tag);
  }
  auto out = RunWaiting(ctx, std::move(args), settings_.lock_wait, wait);
  if (!out) return Wrap(out.error(), "list snapshots");
  std::vector<ResticSnapshot> snapshots;
  // Unlike the line-by-line readers, this parses the output as one document, and one malformed
  // element fails the whole list. Missing text fields are tolerated and stay empty.
  try {
    auto j = Json::parse(*out);
    if (!j.is_array()) return Fail("parse snapshots: not a JSON list");
    for (const auto& s : j) {
      if (!s.is_object()) return Fail("parse snapshots: an element is not an object");
      ResticSnapshot snap{TextOf(s, "id"), TextOf(s, "time"), {}};
      if (auto tags = s.find("tags"); tags != s.end() && tags->is_array()) {
        for (const auto& t : *tags) {
          if (t.is_string()) snap.tags.push_back(t.get<std::string>());
        }
      }
      snapshots.push_back(std::move(snap));
    }
  } catch (const Json::exception& e) {
    return Fail(fmt::format("parse snapshots: {}", e.what()));
  }
  return snapshots;
}

Status Restic::ForgetAll(const Context& ctx, const std::vector<std::string>& tenant_ids,
                         const LockWait& wait) {
  // This return is essential: without tags SnapshotsOfAny lists the whole repository, and
  // everything listed is forgotten below.
  if (tenant_ids.empty()) return {};
  std::vector<std::string> tags;
  for (const auto& id : tenant_ids) tags.push_back("tenant=" + id);
  auto listed = SnapshotsOfAny(ctx, tags, wait);
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return {};
  std::vector<std::string> forget{"forget"};
  // Naming the ids makes restic remove exactly these snapshots, with no retention rule applied.
  for (const auto& snap : *listed) forget.push_back(snap.id);
  auto done = RunWaiting(ctx, std::move(forget), settings_.lock_wait, wait);
  if (!done) return Wrap(done.error(), "forget snapshots");
  return {};
}

Status Restic::Restore(const Context& ctx, const std::string& ref, const std::string& target) {
  auto out =
      RunWaiting(ctx, {"restore", ref, "--target", target}, std::chrono::milliseconds::zero(), {});
  if (!out) return std::unexpected(out.error());
  return {};
}

Result<std::vector<ResticNode>> Restic::Nodes(const Context& ctx, const std::string& ref,
                                              const LockWait& wait) {
  auto out = RunWaiting(ctx, {"ls", "--json", ref}, std::chrono::milliseconds::zero(), wait);
  if (!out) return std::unexpected(out.error());
  std::vector<ResticNode> nodes;
  auto s = EachLine(*out, [&](std::string_view line) {
    auto j = ParseLine(line);
    // Lines without a "type", such as the header describing the snapshot itself, are not nodes.
    // Returning false keeps the walk going to the last line.
    if (!j || !j->contains("type")) return false;
    ResticNode n{TextOf(*j, "name"), TextOf(*j, "path"), TextOf(*j, "type"), 0};
    if (auto it = j->find("size"); it != j->end() && it->is_number_integer()) {
      n.size = it->get<int64_t>();
    }
    nodes.push_back(std::move(n));
    return false;
  });
  if (!s) return std::unexpected(s.error());
  return nodes;
}

Result<ResticNode> Restic::SnapshotFile(const Context& ctx, const std::string& ref,
                                        std::string_view name, const LockWait& wait) {
  auto nodes = Nodes(ctx, ref, wait);
  if (!nodes) return std::unexpected(nodes.error());
  for (auto& n : *nodes) {
    // Matches the bare name in any directory, and the first hit in listing order is taken.
    if (n.type == "file" && n.name == name) return std::move(n);
  }
  return Fail(ErrNoArchive().Append(fmt::format("snapshot {} holds no {}", ref, name)));
}

Status Restic::Dump(const Context& ctx, const std::string& ref, const std::string& path,
                    const runtime::systemd::OutputSink& sink, const LockWait& wait) {
  auto out = RunWaiting(ctx, {"dump", ref, path}, std::chrono::milliseconds::zero(), wait, sink);
  if (!out) return std::unexpected(out.error());
  return {};
}

// Dump needs the full path inside the snapshot, so the file is looked up first. That makes two
// restic runs; a deadline in wait covers both, and nothing reaches the sink if the lookup fails.
Status Restic::DumpFile(const Context& ctx, const std::string& ref, std::string_view name,
                        const runtime::systemd::OutputSink& sink, const LockWait& wait) {
  auto file = SnapshotFile(ctx, ref, name, wait);
  if (!file) return std::unexpected(file.error());
  return Dump(ctx, ref, file->path, sink, wait);
}

Status Restic::Prune(const Context& ctx) {
  auto out = RunWaiting(ctx, {"prune"}, settings_.lock_wait, {});
  if (!out) return std::unexpected(out.error());
  return {};
}

Status Restic::Unlock(const Context& ctx) {
  // Uses Run, not RunWaiting, which itself calls this function. A repository that does not exist
  // has no locks to clear, so that error counts as success.
  auto out = Run(ctx, {"unlock"});
  if (!out && !IsNoRepository(out.error())) return Wrap(out.error(), "clear stale locks");
  return {};
}

// Probes the repository and creates it if needed, then remembers success, so later calls return at
// once. A failure leaves repo_ready_ unset, and the next call probes again.
Status Restic::EnsureRepository(const Context& ctx, const std::function<Result<bool>()>& stored) {
  {
    std::lock_guard lock(mu_);
    if (repo_ready_) return {};
  }
  auto probe = Run(ctx, {"cat", "config"});
  if (!probe) {
    // Any other failure, such as a wrong password, must not lead to init.
    if (!IsNoRepository(probe.error())) return std::unexpected(probe.error());
    // restic says the same of a repository that cannot be reached (a mount
    // gone, a server down): a new one made there would take the backups
    // while the old one's snapshots all looked forgotten.
    if (stored) {
      auto before = stored();
      if (!before) return Wrap(before.error(), "read what the repository was given");
      if (*before) {
        return Fail(probe.error().Wrap(
            "the repository cannot be read, though backups were stored in it; not creating a new "
            "one (create it with restic init if it was moved on purpose)"));
      }
    }
    auto init = Run(ctx, {"init"});
    if (!init) return Wrap(init.error(), "init");
    Logf("backup: initialized restic repository {}", RedactRepository(settings_.repository));
  }
  std::lock_guard lock(mu_);
  repo_ready_ = true;
  return {};
}

}  // namespace steerd::backup
