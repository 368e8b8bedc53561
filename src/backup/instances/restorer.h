#pragma once

// Brings a tenant's backup back onto the control host so that a copy of the
// tenant can boot from it: the snapshot is restored into the slug's spool
// directory, and the release the archive was taken with is installed from
// the release tree store, fetched by its digest when it is not there yet.
// No row and no tenant is changed. The restore-drill runner uses it as well:
// RestoreSnapshot is the whole interface.

#include <memory>
#include <string>

#include "artifacts/resolver.h"
#include "artifacts/store.h"
#include "core/context.h"
#include "core/error.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::backup::instances {

// Restores a restic snapshot into a directory.
class ResticRestorer {
 public:
  virtual ~ResticRestorer() = default;
  virtual Status ResticRestore(const Context& ctx, const std::string& ref,
                               const std::string& target) = 0;
};

class Restorer final : public reconcile::SnapshotRestorer {
 public:
  struct Settings {
    std::shared_ptr<ResticRestorer> restic;  // null: every restore fails
    artifacts::Store artifacts;
    // The channel a release is fetched from when its tree is not in the
    // store; null: only stored trees can be used.
    std::shared_ptr<const artifacts::ReleaseResolver> releases;
    std::string storage_root;  // blank: /srv/tenants
  };
  explicit Restorer(Settings settings);

  // Reads only the request's Slug and SnapshotRef. The spool directory
  // (<storage root>/.snapshot/<slug>) is wiped first and holds the restored
  // files afterwards; the caller removes it when done with the archive.
  Result<reconcile::SnapshotRestoreResult> RestoreSnapshot(
      const Context& ctx, const reconcile::SnapshotRestoreRequest& req) override;

  // The installed release's program for the pinned reference and digest.
  Result<std::string> ReleaseBinary(const Context& ctx, std::string_view image_ref,
                                    std::string_view digest) const;

  // The pinned release's tree, installed from the store, or fetched while
  // its channel still publishes exactly that digest.
  struct PinnedRelease {
    std::string tree;       // the unpacked release
    std::string component;  // its program is bin/<component>
  };
  Result<PinnedRelease> InstallPinned(const Context& ctx, std::string_view image_ref,
                                      std::string_view digest) const;

 private:
  Settings settings_;
};

}  // namespace steerd::backup::instances
