/*
 * Connects the forge and the package registry to the reconciler and the preview watcher when a
 * preview repository is configured. BuildPreviews makes one HTTP client and puts it into a forge
 * value and a package channel, which the adapters, the tag listing and the watcher then copy. The
 * reconciler receives its retirement checks in passing, while the watcher is returned to the
 * caller. The watcher points back at the reconciler only weakly.
 */
#include "cmd/steerd/previews.h"

#include <chrono>

#include "core/text.h"
#include "forge/branches.h"
#include "forge/packages.h"
#include "tenant/service.h"

namespace steerd::cmd {
namespace {

constexpr std::chrono::seconds kForgeTimeout{20};

class PackageTags final : public reconcile::PreviewTagLister {
 public:
  explicit PackageTags(forge::GenericPackages p) : p_(std::move(p)) {}
  Result<std::vector<std::string>> ListTags(const Context& ctx) override {
    return p_.ListTags(ctx);
  }

 private:
  forge::GenericPackages p_;
};

// The forge's listing for both the reconciler and the watcher.
class ForgeBranches final : public reconcile::PreviewBranchLister, public tenant::BranchLister {
 public:
  explicit ForgeBranches(forge::Forgejo f) : f_(std::move(f)) {}
  // One body answers both interfaces, so the reconciler and the watcher see branches through the
  // same code.
  Result<std::vector<std::string>> ListBranches(const Context& ctx) override {
    return f_.ListBranches(ctx);
  }

 private:
  forge::Forgejo f_;
};

}  // namespace

// Trailing slashes go first, because otherwise the last element would be empty:
// "forge/acme/previews/" becomes "forge/acme/previews" and then "previews". A name without a slash
// is returned whole, and input of nothing but slashes or blanks gives an empty string.
std::string PreviewPackage(std::string_view repository) {
  std::string_view r = TrimSpace(repository);
  while (r.ends_with('/')) r.remove_suffix(1);
  if (auto slash = r.rfind('/'); slash != std::string_view::npos) r.remove_prefix(slash + 1);
  return std::string(r);
}

Previews BuildPreviews(const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
                       const std::shared_ptr<reconcile::Reconciler>& reconciler,
                       std::function<void(std::string_view)> logger) {
  const auto& reg = cfg.registry;
  // Leaves before the reconciler is touched. The result has a null watcher and an empty
  // list_image_tags, so callers must test both before use.
  if (reg.preview_repo.empty()) return {};
  httpclient::Options options;
  options.timeout = kForgeTimeout;
  auto http = std::make_shared<const httpclient::Client>(options);
  forge::Forgejo forge{.base_url = reg.forgejo_api_url,
                       .repository = reg.forgejo_repository,
                       .token = reg.forgejo_token,
                       .http = http};
  forge::GenericPackages channel{.base_url = reg.packages_base_url,
                                 .owner = reg.packages_owner,
                                 .package = PreviewPackage(reg.preview_repo),
                                 .token = reg.forgejo_token,
                                 .http = http};
  // A single object serves the retirement checks below and the watcher's own branch listing.
  auto branches = std::make_shared<ForgeBranches>(forge);
  reconciler->WithPreviewRetirementChecks(std::make_shared<PackageTags>(channel), branches,
                                          reg.preview_prefix);
  Previews out;
  // Captures the channel by value, since the local one is gone once this function returns.
  out.list_image_tags = [channel](const Context& ctx) { return channel.ListTags(ctx); };
  auto w = std::make_shared<tenant::PreviewWatcher>();
  w->Releases = channel;
  w->Repository = reg.preview_repo;
  w->Branches = branches;
  w->DB = pool;
  w->Q = q;
  w->Tenants = std::make_shared<tenant::Service>(pool, q, cfg.deployment.base_host);
  w->Prefix = reg.preview_prefix;
  w->Interval = reg.poll_interval;
  // A strong pointer here would let the watcher keep the reconciler alive. Once the reconciler is
  // gone, lock gives null and the trigger answers false.
  w->Trigger = [r = std::weak_ptr<reconcile::Reconciler>(reconciler)] {
    auto live = r.lock();
    return live && live->Trigger();
  };
  w->Logger = std::move(logger);
  w->Decisions = std::make_shared<KeyedRepeatCollapse>();
  out.watcher = std::move(w);
  return out;
}

}  // namespace steerd::cmd
