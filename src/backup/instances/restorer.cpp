/*
 * Unpacks a restic snapshot into a spool directory of the tenant's slug and makes sure the release
 * it was taken with is installed. RestoreSnapshot validates its input, empties the spool, runs
 * restic, then searches the tree for the archive and its release file. The release file's
 * reference and digest go through InstallPinned, which uses the artifact store's tree or fetches
 * the release while its channel still publishes that digest. The result names the pinned image,
 * the archive and the spool.
 */
#include "backup/instances/restorer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "artifacts/refs.h"
#include "backup/archive.h"
#include "backup/file_io.h"
#include "backup/restic.h"
#include "core/log.h"
#include "core/text.h"

namespace steerd::backup::instances {
namespace {

namespace fs = std::filesystem;

// Paths found by Walk; an empty one means no file of that name was seen.
struct Located {
  std::string archive;
  std::string release;
};

// Depth first, in name order; the last match of each name wins. Links are
// not followed into other directories.
Status Walk(const fs::path& dir, Located& found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // A failed increment also ends the loop, so the error is looked at only here, and a partly read
  // directory is not searched.
  if (ec) return Fail(fmt::format("read {}: {}", dir.string(), ec.message()));
  // Directory iteration has no fixed order; sorting makes the last match the same each time. With
  // the archive in both a/ and b/, the one in b/ wins.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // is_directory follows links, so a link to a directory needs the second test to stay out of
    // the descent, which could otherwise loop.
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (auto s = Walk(e.path(), found); !s) return s;
      continue;
    }
    const auto name = e.path().filename().string();
    if (name == kArchiveName) found.archive = e.path().string();
    if (name == kReleaseName) found.release = e.path().string();
  }
  return {};
}

Result<Located> LocateArchive(const std::string& dir) {
  Located found;
  if (auto s = Walk(dir, found); !s) return std::unexpected(s.error());
  if (found.archive.empty() || found.release.empty()) {
    return Fail(fmt::format("restored snapshot has no {}/{} pair", kArchiveName, kReleaseName));
  }
  return found;
}

// A backup of a copy, or of a tenant held on a pinned release, names its
// release by a reference that already pins the digest. That digest names the
// same release as the pin's own; another one contradicts it.
Result<std::string> ChannelReference(std::string_view image_ref, std::string_view digest) {
  const std::string_view ref = TrimSpace(image_ref);
  const size_t at = ref.find('@');
  if (at == std::string_view::npos) return std::string(ref);
  auto pinned = artifacts::ParsePinnedRef(ref);
  if (!pinned) return std::unexpected(pinned.error());
  // The digest is lowered first, so one written in upper case is no contradiction.
  if (pinned->pin != ToLower(TrimSpace(digest))) {
    return Fail(
        fmt::format("the archive's release {} contradicts its digest {}", ref, TrimSpace(digest)));
  }
  // A reference "name@digest" comes back as "name"; one without an @ was returned above with the
  // digest not looked at.
  return std::string(ref.substr(0, at));
}

}  // namespace

Restorer::Restorer(Settings settings) : settings_(std::move(settings)) {
  settings_.storage_root = std::string(TrimSpace(settings_.storage_root));
  // A blank root would make the spool a path relative to the working directory, and that path is
  // removed recursively.
  if (settings_.storage_root.empty()) settings_.storage_root = "/srv/tenants";
}

Result<reconcile::SnapshotRestoreResult> Restorer::RestoreSnapshot(
    const Context& ctx, const reconcile::SnapshotRestoreRequest& req) {
  if (!settings_.restic) return Fail("snapshot restore has no restic repository configured");
  // Both the id and the slug are checked before anything on disk is touched, so a bad request
  // leaves an earlier spool as it was.
  if (!IsSnapshotID(req.SnapshotRef)) {
    return Fail(fmt::format("snapshot ref {:?} is not a restic snapshot id", req.SnapshotRef));
  }
  // The directory is removed recursively, so the slug must stay one plain
  // path element.
  if (auto s = CheckSlugForPath(req.Slug); !s) return std::unexpected(s.error());
  const std::string spool = (fs::path(settings_.storage_root) / ".snapshot" / req.Slug).string();
  std::error_code ec;
  // Files left by an earlier restore would be found by Walk next to the new ones. A spool that
  // does not exist is no error here.
  fs::remove_all(spool, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", spool, ec.message()));
  fs::create_directories(spool, ec);
  if (ec) return Fail(fmt::format("create {}: {}", spool, ec.message()));
  // Closed to other users before restic writes any tenant data into it.
  if (::chmod(spool.c_str(), 0700) != 0) return Fail(fmt::format("chmod {}", spool));

  // restic knows its ids only in lower case; an id given in upper case would
  // pass the check above and then name no snapshot.
  if (auto s = settings_.restic->ResticRestore(ctx, ToLower(req.SnapshotRef), spool); !s) {
    return Wrap(s.error(), fmt::format("restic restore {}", req.SnapshotRef));
  }
  auto located = LocateArchive(spool);
  if (!located) return std::unexpected(located.error());
  auto pin = ReadRelease(located->release);
  if (!pin) return std::unexpected(pin.error());
  // The path itself is not used here: the call makes a restore fail now if its release cannot be
  // installed.
  auto binary = ReleaseBinary(ctx, pin->image_ref, pin->digest);
  if (!binary) return std::unexpected(binary.error());
  const std::string digest = ToLower(TrimSpace(pin->digest));
  // Any digest in the reference is cut off, because PinnedRef below joins the reference with the
  // digest again.
  auto channel_ref = ChannelReference(pin->image_ref, digest);
  if (!channel_ref) return std::unexpected(channel_ref.error());
  Logf("snapshot: {} restores from {} with {}", req.Slug, req.SnapshotRef, digest);
  // The archive lies inside the spool, so the spool has to stay until the archive has been read.
  return reconcile::SnapshotRestoreResult{.ImagePin = artifacts::PinnedRef(*channel_ref, digest),
                                          .ArchivePath = located->archive,
                                          .Spool = spool};
}

Result<std::string> Restorer::ReleaseBinary(const Context& ctx, std::string_view image_ref,
                                            std::string_view digest) const {
  auto pinned = InstallPinned(ctx, image_ref, digest);
  if (!pinned) return std::unexpected(pinned.error());
  return (fs::path(pinned->tree) / "bin" / pinned->component).string();
}

// Returns the installed tree of the release and the component its reference names. The resolver is
// needed only when the store lacks the digest, so a cached release boots without one.
Result<Restorer::PinnedRelease> Restorer::InstallPinned(const Context& ctx,
                                                        std::string_view image_ref,
                                                        std::string_view digest_text) const {
  const std::string_view digest = TrimSpace(digest_text);
  if (digest.empty() || TrimSpace(image_ref).empty()) {
    return Fail("the archive pins no release; this backup cannot be booted");
  }
  auto channel_ref = ChannelReference(image_ref, digest);
  if (!channel_ref) return std::unexpected(channel_ref.error());
  auto ref = artifacts::ParsePackageRef(*channel_ref);
  if (!ref) return std::unexpected(ref.error());
  const auto& store = settings_.artifacts;
  auto tree = store.Path(digest);
  if (!tree) return std::unexpected(tree.error());
  auto present = store.Present(digest);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    if (!settings_.releases) {
      return Fail(fmt::format("release {}@{} is not cached and no resolver is configured",
                              ref->component, digest));
    }
    auto release = settings_.releases->Resolve(ctx, ref->component, ref->channel);
    if (!release) {
      return Wrap(release.error(),
                  fmt::format("resolve {} channel {}", ref->component, ref->channel));
    }
    // The resolver answers with what the channel publishes now, which may be a newer release; only
    // the digest the archive was made with will do.
    if (ToLower(TrimSpace(release->sha256)) != ToLower(digest)) {
      return Fail(fmt::format(
          "release {}@{} is neither cached nor still published on channel {}; this backup "
          "cannot be booted",
          ref->component, digest, ref->channel));
    }
    auto installed = store.Ensure(ctx, {.url = release->url, .sha256 = std::string(digest)});
    if (!installed) return std::unexpected(installed.error());
    tree = std::move(installed);
  }
  return PinnedRelease{.tree = *tree, .component = ref->component};
}

}  // namespace steerd::backup::instances
