#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/file.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "reconcile/reconciler.h"
#include "tenant/preview_watcher.h"

namespace steerd::cmd {

// What a configured preview repository brings: the watcher and the preview
// package's tag listing for the API.
struct Previews {
  std::shared_ptr<tenant::PreviewWatcher> watcher;
  std::function<Result<std::vector<std::string>>(const Context& ctx)> list_image_tags;
};

// The package a preview repository names: its last path element.
std::string PreviewPackage(std::string_view repository);

// Without a preview repository nothing is built and the reconciler gets no
// retirement checks. Otherwise the reconciler confirms absences with the
// registry and the forge, and the watcher is built to be registered.
Previews BuildPreviews(const config::File& cfg, std::shared_ptr<dbx::Pool> pool, db::Queries q,
                       const std::shared_ptr<reconcile::Reconciler>& reconciler,
                       std::function<void(std::string_view)> logger);

}  // namespace steerd::cmd
