#pragma once

// A tenant's erasure for good: the steps the API's deletion and the
// reconciler's teardown of ephemeral tenants share, and the policy that says
// where the two differ.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "reconcile/ports/collaborators.h"
#include "tenant/service.h"

namespace steerd::tenant {

// The collaborators an erasure reaches beyond the control database, each
// with the signature of the reconciler's port it stands for (NodeRunner::Stop,
// TenantDBManager::DropDatabase, the StoragePurger, OpenAIIssuer::
// RevokeCredential, BackupRunner::ForgetTenant). What an absent one means is
// the policy's to say.
struct Erasers {
  std::function<Status(const Context& ctx, const std::string& slug)> stop;
  std::function<Status(const Context& ctx, const std::string& tenant_id, const std::string& slug)>
      drop_database;
  reconcile::StoragePurger purge_storage;
  std::function<Status(const Context& ctx, const std::string& tenant_id, const std::string& slug,
                       const std::string& kind)>
      revoke_key;
  std::function<Status(const Context& ctx, const std::string& tenant_id)> forget_backups;
};

// Where an erasure asked for by an operator and one that ends an ephemeral
// tenant's life differ. Shared by both: the AI credential of a backup
// instance is its source's and is never revoked; backups are forgotten in
// the repository when a backup runner is there ("forget backups: ..."); the
// rows go last.
struct ErasePolicy {
  // Which blob storage is purged.
  enum class Storage {
    // Whatever has a storage row, the purge being required then.
    kWhereStored,
    // Previews' and backup instances', and only when a purge is configured:
    // what an ephemeral tenant leaves behind.
    kDisposable,
  };
  // How the rows go.
  enum class Rows {
    // Refused (kConflict) while copies booted from the tenant exist.
    kRefuseWhileCopies,
    // The copies booted from the tenant are archived, their instance rows
    // go with the tenant's.
    kArchiveCopies,
  };

  // Once a pass's work on the tenant has ended, and holding off every later
  // pass until the erasure ends (tenant/work_lock.h), the tenant is moved out
  // of the reconciler's reach and its units are stopped (a stop being
  // required) before anything is dropped; otherwise a completed deroute has
  // stopped them and the state is left alone.
  bool archive_and_stop = false;
  // An absent database drop fails the erasure instead of being skipped.
  bool require_database_drop = false;
  // The AI credential is revoked before the storage is purged, not after.
  bool revoke_before_purge = false;
  // Failures of the database drop, the revocation and the row removal name
  // their step ("drop database: ...", "revoke OpenAI credential: ...",
  // "delete rows: ..."); otherwise they come back as they are.
  bool name_steps = false;
  Storage storage = Storage::kWhereStored;
  Rows rows = Rows::kRefuseWhileCopies;
};

// The permanent deletion an operator asks for through the API.
inline constexpr ErasePolicy kOperatorDeletion{
    .archive_and_stop = true,
    .require_database_drop = false,
    .revoke_before_purge = false,
    .name_steps = false,
    .storage = ErasePolicy::Storage::kWhereStored,
    .rows = ErasePolicy::Rows::kRefuseWhileCopies,
};

// The drop that ends a retired preview or an archived ephemeral tenant.
inline constexpr ErasePolicy kEphemeralTeardown{
    .archive_and_stop = false,
    .require_database_drop = true,
    .revoke_before_purge = true,
    .name_steps = true,
    .storage = ErasePolicy::Storage::kDisposable,
    .rows = ErasePolicy::Rows::kArchiveCopies,
};

// What an erasure removed: the tenant as it was and the directory its blobs
// were in (empty when it had no storage row).
struct Erased {
  db::Tenant tenant;
  std::string storage_path;
};

// Why an erasure stopped; rows says the row removal refused or failed,
// after everything outside the control database was removed; held that the
// erasure did not begin, its tenant held by a reconcile pass's work or
// another request for too long (kConflict), gone when read again under the
// lock (kNotFound) or the lock not to be had; lost that it lost its
// tenant's work lock each time it took it, its database session ending
// under it, and stopped where it was, to be asked again.
struct EraseFailure {
  Error error;
  bool rows = false;
  bool held = false;
  bool lost = false;
};

using EraseResult = std::expected<Erased, EraseFailure>;

// The directory holding a tenant's blobs: the reference lexically cleaned
// (repeated separators, "." and ".." resolved), without its last element;
// "." for an empty reference or one without a separator.
std::string StorageDirOf(std::string_view blob_ref);

// What EnsureApex did to the apex tenant.
struct ApexOutcome {
  enum class Change { kNone, kCreated, kRetried };
  Change change = Change::kNone;
  db::Tenant tenant;  // empty when nothing changed
};

// Keeps the apex tenant in being and erases tenants for good. Nothing of an
// erasure is rolled back: every step succeeds when what it removes is
// already gone, so a failed erasure is repeated whole.
class Lifecycle {
 public:
  Lifecycle(Service rows, Erasers erasers) : rows_(std::move(rows)), erasers_(std::move(erasers)) {}

  // Creates the apex tenant when no tenant has the slug and sends a failed
  // one back to "provisioning"; any other tenant of that slug is left alone.
  Result<ApexOutcome> EnsureApex(const Context& ctx, const std::string& slug);

  // One tenant under the policy. Under an operator's deletion the tenant is
  // read again once its work lock is held (gone by then: kNotFound, the
  // erasure not begun), and the lock is checked before each step; one lost
  // on the way (its connection ended) is taken anew and the erasure starts
  // over, at most twice: lost a third time, the erasure stops (lost).
  EraseResult Erase(const Context& ctx, const db::Tenant& tenant, const ErasePolicy& policy);

  // An operator's deletion: the copies booted from the tenant first, oldest
  // first, then the tenant itself; the answer is the tenant's erasure.
  EraseResult EraseWithCopies(const Context& ctx, const db::Tenant& tenant);

 private:
  // Whether the erasure still holds its tenant's work lock; asked before
  // each step that removes something.
  using StillHeld = std::function<Status()>;

  // The steps of one erasure of the tenant as read under the lock (or
  // unheld, without still_held).
  EraseResult EraseSteps(const Context& ctx, const db::Tenant& tenant, const ErasePolicy& policy,
                         const StillHeld& still_held);
  Status EraseOutside(const Context& ctx, const db::Tenant& tenant, const ErasePolicy& policy,
                      const std::string& storage_path, const StillHeld& step);
  Status PurgeStorage(const Context& ctx, const db::Tenant& tenant, const ErasePolicy& policy,
                      const std::string& storage_path);
  Status RevokeKey(const Context& ctx, const db::Tenant& tenant, const ErasePolicy& policy);

  Service rows_;
  Erasers erasers_;
};

}  // namespace steerd::tenant
