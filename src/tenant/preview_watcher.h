#pragma once

// Turns the preview channels of the forge's package registry into preview
// tenants, and keeps the absence marks that preview retirement acts on.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/collapse.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "db/queries.h"
#include "dbx/pool.h"
#include "forge/branches.h"
#include "forge/packages.h"
#include "jobs/job.h"
#include "tenant/service.h"

namespace steerd::tenant {

inline constexpr std::string_view kPollKind = "release_poll";

// Lists the branch names of the source repository.
class BranchLister {
 public:
  virtual ~BranchLister() = default;
  virtual Result<std::vector<std::string>> ListBranches(const Context& ctx) = 0;
};

// The arguments of a poll: none. At most one poll is queued or running.
struct PollArgs {
  std::string_view Kind() const { return kPollKind; }
  std::string ToJSON() const { return "{}"; }
  static Result<PollArgs> FromJSON(std::string_view json);
  jobs::InsertOpts InsertOpts() const;
};

class PollWorker;

// A plain record, copied into its worker.
struct PreviewWatcher {
  forge::GenericPackages Releases;         // the preview package; its base URL must be set
  std::string Repository;                  // a preview's image is this, ":", its channel
  std::shared_ptr<BranchLister> Branches;  // optional
  std::shared_ptr<dbx::Pool> DB;
  std::optional<db::Queries> Q;
  std::shared_ptr<Service> Tenants;
  std::string Prefix;                              // empty: "preview-"
  Duration Interval{};                             // zero or less: 30 seconds
  std::function<bool()> Trigger;                   // optional
  std::function<void(std::string_view)> Logger;    // optional
  std::shared_ptr<KeyedRepeatCollapse> Decisions;  // optional

  // One poll. A channel that fails is skipped and its failure returned
  // with the others after the rest of the poll has run.
  Status Sync(const Context& ctx);
  std::shared_ptr<PollWorker> Worker() const;
  jobs::PeriodicJob PeriodicJob() const;

  // Whether anything changed.
  Result<bool> ObserveVanished(const Context& ctx, const std::set<std::string>& seen,
                               size_t channel_count);
};

class PollWorker final : public jobs::Worker<PollArgs> {
 public:
  explicit PollWorker(PreviewWatcher watcher) : watcher_(std::move(watcher)) {}
  Status Work(const Context& ctx, const jobs::Job<PollArgs>&) override {
    return watcher_.Sync(ctx);
  }
  const PreviewWatcher& watcher() const { return watcher_; }

 private:
  PreviewWatcher watcher_;
};

// Whether the text is an image reference of the strict form
// [host[:port]/]path:tag: lower-case path components of a-z and 0-9 joined
// by single ".", "_" or "-", and a tag of up to 128 characters of letters,
// digits, ".", "_" and "-" that does not begin with "." or "-".
bool ValidImageReference(std::string_view ref);

}  // namespace steerd::tenant
