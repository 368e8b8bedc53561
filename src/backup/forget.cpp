// Forgetting tenants' snapshots: an operator's deletion, the teardown of a
// preview or backup instance. A forget costs three runs of restic under the
// backup lock, about a second each, so deletions asked for at once, served
// one after another, would wait for each other long past any request's
// bound. Instead one worker serves them in batches (see forget_queue.h): the
// forgets asked for while a batch is under way go together in the next one,
// with one listing and one `restic forget` for all. A batch waits for a
// repository another process holds only a slice at a time, so that a
// teardown's long wait for a prune is never a deletion's behind it.

#include <algorithm>

#include "backup/service.h"

namespace steerd::backup {
namespace {

// How long one listing waits for a held repository before the forgets
// waiting are looked at again.
constexpr auto kForgetWaitSlice = std::chrono::seconds(2);
// How long a batch's runs of restic wait for a held repository, in all,
// before its forgets and those behind it are looked at again: a forget
// asked for meanwhile is answered busy no later than this past its bound.
// Longer than a listing's slice, as a batch costs several runs of restic
// each time round.
constexpr auto kBatchWaitSlice = std::chrono::seconds(10);

bool Tagged(const std::vector<ResticSnapshot>& snapshots, const std::string& tag) {
  return std::ranges::any_of(snapshots, [&](const ResticSnapshot& s) {
    return std::ranges::find(s.tags, tag) != s.tags.end();
  });
}

std::vector<std::string> TenantTags(const std::vector<std::string>& tenant_ids) {
  std::vector<std::string> tags;
  for (const auto& id : tenant_ids) tags.push_back("tenant=" + id);
  return tags;
}

}  // namespace

Status Service::ForgetTenant(const Context& ctx, const std::string& tenant_id) {
  if (settings_.repository.empty()) return {};
  // As long as repository upkeep waits.
  return forgets_.Forget(
      ctx, tenant_id,
      LockWait::Until(std::chrono::steady_clock::now() + restic_.settings().lock_wait));
}

Status Service::ForgetTenantForRequest(const Context& ctx, const std::string& tenant_id) {
  if (settings_.repository.empty()) return {};
  return forgets_.Forget(ctx, tenant_id, RequestWait());
}

void Service::ForgetLoop() {
  while (forgets_.AwaitAsk()) {
    if (!AwaitFreeRepository()) continue;
    Lock held(lock_);
    if (!TakeLockForForgets(held)) continue;
    const ForgetQueue::Round batch = forgets_.Take();
    LockWait wait = LockWait::Until(std::chrono::steady_clock::now() + kBatchWaitSlice);
    if (batch.wait.until && *batch.wait.until < *wait.until) wait = batch.wait;
    forgets_.Answer(batch, ForgetBatch(batch.tenant_ids, wait));
  }
}

// A repository another process holds (a prune, for minutes) is waited for
// by a listing before the backup lock is taken, so that no backup of
// another tenant is turned away meanwhile; as long as the forgets waiting
// may wait. False when none waits any more.
bool Service::AwaitFreeRepository() {
  for (;;) {
    const ForgetQueue::Round round = forgets_.Waiting();
    if (round.asks.empty()) return false;
    // A forget asked for meanwhile may have an earlier bound: the wait is
    // taken up anew every few seconds while the repository is held.
    LockWait wait = LockWait::Until(std::chrono::steady_clock::now() + kForgetWaitSlice);
    if (round.wait.until && *round.wait.until < *wait.until) wait = round.wait;
    auto free = restic_.SnapshotsOfAny(stop_, TenantTags(round.tenant_ids), wait);
    if (stop_.Done()) return false;
    if (free || !free.error().IsSentinel(ErrRepositoryBusy())) {
      // A repository that cannot be read fails each forget or not on its
      // own, as the batch finds its tenant's rows.
      return true;
    }
    forgets_.Expire(free.error());
  }
}

// Waits for steerd's own running backup as long as the forgets waiting may;
// false when none waits any more.
bool Service::TakeLockForForgets(Lock& held) {
  while (!held.TryTakeFor(std::chrono::milliseconds(100))) {
    forgets_.Expire(ErrRepositoryBusy().Append("another backup of this control plane runs"));
    if (forgets_.Waiting().asks.empty()) return false;
  }
  return true;
}

// Under the backup lock no backup of these tenants runs: the listing sees
// every snapshot they may have stored. Each forget gets its own answer: a
// `restic forget` that failed fails only the tenants whose snapshots are
// still there, and a tenant's rows are marked or not on their own.
std::vector<Status> Service::ForgetBatch(const std::vector<std::string>& tenant_ids,
                                         const LockWait& wait) {
  const Context& ctx = stop_;
  const std::vector<std::string> tags = TenantTags(tenant_ids);
  const Status forgot = restic_.ForgetAll(ctx, tenant_ids, wait);
  // The rows are read before the repository is listed again (see
  // MarkForgotten).
  std::vector<Result<std::vector<db::OfferedBackup>>> offered;
  bool any_offered = false;
  for (const auto& id : tenant_ids) {
    offered.push_back(store_.backups.ListOfferedBackups(ctx, id));
    any_offered = any_offered || !offered.back() || !offered.back()->empty();
  }
  Result<std::vector<ResticSnapshot>> left;
  if (!forgot || any_offered) left = restic_.SnapshotsOfAny(ctx, tags, wait);
  std::vector<Status> results;
  for (size_t i = 0; i < tenant_ids.size(); i++) {
    results.push_back([&]() -> Status {
      if (!forgot && !left) return ForgetUnlisted(ctx, tenant_ids[i], forgot.error());
      if (!forgot && Tagged(*left, tags[i])) return forgot;
      if (!offered[i]) return Wrap(offered[i].error(), "list offered backups");
      if (offered[i]->empty()) return {};
      if (!left) return std::unexpected(left.error());
      return MarkGone(ctx, *offered[i], *left);
    }());
  }
  return results;
}

// restic's hint that there may be no repository at all is what it says of
// one it cannot reach too, so a listing that failed proves nothing of what
// the repository holds: what steerd recorded decides. A tenant that never
// stored a snapshot has nothing to forget whatever the repository says; any
// other keeps its snapshots and its rows, unmarked, and its forget fails
// for the caller to ask again once the repository is back.
Status Service::ForgetUnlisted(const Context& ctx, const std::string& tenant_id,
                               const Error& failed) {
  if (failed.IsSentinel(ErrRepositoryBusy())) return std::unexpected(failed);
  auto may_hold = store_.backups.TenantMayHoldSnapshots(ctx, tenant_id);
  if (!may_hold) {
    return Fail(Error::Join({failed, may_hold.error().Wrap("read the tenant's backups")}));
  }
  if (!*may_hold) return {};
  return Fail(ErrRepositoryUnreadable().Append(
      "the tenant has backups stored in it, which stay with their rows: " + failed.Message()));
}

}  // namespace steerd::backup
