#pragma once

// The last step of a restore drill: reads from the live tenant database what
// changed after the dump and whom the comparison may act as, and compares the
// live daemon with the restored one under that allowance.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/drill/compare.h"
#include "core/context.h"
#include "core/error.h"

namespace steerd::backup::drill {

// The drill's two daemons and the dump they are compared at.
struct WalkContext {
  std::string tenant_id;
  std::string slug;
  std::string live_endpoint;
  std::string scratch_endpoint;
  // Each daemon accepts only tokens signed with its own access signing key:
  // the restored one never holds the live tenant's.
  std::string live_key;
  std::string scratch_key;
  int64_t audit_max_seq = 0;  // the audit sequence number the dump ended at
  int64_t dump_time_ms = 0;   // when the dump was taken; 0 when unknown
  // Asked right before the first request to the live endpoint, when set:
  // its failure ends the walk with nothing sent there.
  std::function<Status(const Context&)> live_check;
};

// What the live tenant database says.
struct LiveState {
  std::string employee_id;  // whom both daemons are read as
  std::vector<std::string> claims;
  std::set<std::string, std::less<>> changed_tables;
  std::set<std::string, std::less<>> changed_row_ids;
};

class Walker {
 public:
  virtual ~Walker() = default;
  virtual Result<Comparison> Walk(const Context& ctx, const WalkContext& wc) const = 0;
};

class LiveWalker final : public Walker {
 public:
  // The administrative connection string of a tenant database, by name.
  using AdminDSNFor = std::function<Result<std::string>(std::string_view database)>;
  using StateReader = std::function<Result<LiveState>(const Context&, const WalkContext&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    AdminDSNFor admin_dsn_for;
    std::shared_ptr<const httpclient::Client> http;
    std::function<void(std::string_view)> log;
    StateReader state;  // replaces the database read when set
    Clock clock;        // the system clock when empty
  };

  explicit LiveWalker(Options options) : o_(std::move(options)) {}

  Result<Comparison> Walk(const Context& ctx, const WalkContext& wc) const override;

  // The walk employee and the changes since the dump, from the database.
  Result<LiveState> ReadLiveState(const Context& ctx, const WalkContext& wc) const;

 private:
  Options o_;
};

}  // namespace steerd::backup::drill
