#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::inline core {

inline constexpr std::string_view kStateProvisioning = "provisioning";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateSuspended = "suspended";
inline constexpr std::string_view kStateArchived = "archived";
inline constexpr std::string_view kStateFailed = "failed";

// The lifecycle state of a tenant, as stored in the tenant table. Any text
// can be held; only the five states above are known to the state machine.
class TenantState {
 public:
  TenantState() = default;
  explicit TenantState(std::string_view value) : value_(value) {}

  const std::string& Value() const { return value_; }
  bool Known() const;

  friend bool operator==(const TenantState&, const TenantState&) = default;
  friend bool operator==(const TenantState& s, std::string_view v) { return s.value_ == v; }

 private:
  std::string value_;
};

// Whether a tenant may move from one state to another. Every known state may
// move to "failed"; otherwise provisioning -> active, active -> suspended or
// archived, suspended -> active or archived, failed -> provisioning or
// archived. An unknown target fails with kValidation ("validation failed:
// unknown tenant state \"x\""); any other refused move with kConflict
// ("conflict: cannot move tenant from a to b").
Status CheckTransition(const TenantState& from, const TenantState& to);

// Whether a tenant in this state is not to run: suspended or archived. Its
// workloads are stopped and none of its routes is served; its data stays.
// Whoever stops, starts or routes a tenant asks this (the statements that do
// so in SQL share one clause, held to this by a test), so that no part stops
// a tenant another part would start again. A provisioning or failed tenant
// is neither: its provisioning decides.
bool NotToRun(std::string_view state);

}  // namespace steerd::inline core
