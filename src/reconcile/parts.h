#pragma once

// What every part of the reconciler reaches: the settings, the statements
// and the collaborators. Filled during start-up, before the job runtime
// starts, and never changed afterwards.

#include <fmt/core.h>

#include <memory>
#include <utility>

#include "db/queries.h"
#include "dbx/pool.h"
#include "reconcile/config.h"
#include "reconcile/ports/collaborators.h"

namespace steerd::reconcile {

struct Parts {
  std::shared_ptr<dbx::Pool> db;  // may be null: then there is no job table
  db::Queries q;
  Config cfg;
  std::shared_ptr<NodeRunner> node;
  std::shared_ptr<RouteEnsurer> routes;
  std::shared_ptr<MailEnsurer> mail;
  // Optional: an absent one turns its feature off.
  std::shared_ptr<EdgeSyncer> edge;
  std::shared_ptr<TenantDBManager> dbmgr;
  std::shared_ptr<OpenAIIssuer> openai;
  std::shared_ptr<BackupRunner> backups;
  std::shared_ptr<SnapshotRestorer> snapshots;
  StoragePurger purge;

  // One line through the configured logger; nothing without one.
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (cfg.Logger) cfg.Logger(fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace steerd::reconcile
