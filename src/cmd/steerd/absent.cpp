/*
 * Refuses each call to the workload runtime with the same error. The overrides ignore their
 * arguments, keep no state and have no side effects, so they can be called in any order and a
 * repeated call fails the same way.
 */
#include "cmd/steerd/absent.h"

namespace steerd::cmd {
namespace {

// Returns the bare unexpected value rather than a Result, so one helper converts to the different
// return types below.
std::unexpected<Error> NotInBuild(std::string_view what) {
  return Fail(std::string(what) + " is not part of this build");
}

constexpr std::string_view kRuntime = "the workload runtime";

}  // namespace

Result<reconcile::RuntimeObservation> AbsentWorkloadRuntime::ActiveObservation(const Context&,
                                                                               const std::string&,
                                                                               const std::string&) {
  return NotInBuild(kRuntime);
}
Result<std::string> AbsentWorkloadRuntime::Endpoint(const Context&, const std::string&,
                                                    const std::string&) {
  return NotInBuild(kRuntime);
}
Result<reconcile::RuntimeObservation> AbsentWorkloadRuntime::Observation(const Context&,
                                                                         const std::string&,
                                                                         const std::string&) {
  return NotInBuild(kRuntime);
}
// Fails even for an empty map, so a caller cannot mistake the refusal for a prune that had nothing
// to do.
Status AbsentWorkloadRuntime::Prune(const Context&, const std::map<std::string, std::string>&) {
  return NotInBuild(kRuntime);
}
Status AbsentWorkloadRuntime::Seed(const Context&, const std::string&) {
  return NotInBuild(kRuntime);
}
Result<std::string> AbsentWorkloadRuntime::StartTenant(const Context&,
                                                       const reconcile::TenantSpec&) {
  return NotInBuild(kRuntime);
}
Status AbsentWorkloadRuntime::Stop(const Context&, const std::string&) {
  return NotInBuild(kRuntime);
}
// An error rather than false: false would be an answer about the tenant's image, which nothing
// here has looked at.
Result<bool> AbsentWorkloadRuntime::TenantOnImage(const Context&, const reconcile::TenantSpec&) {
  return NotInBuild(kRuntime);
}
Status AbsentWorkloadRuntime::WaitReady(const Context&, const std::string&) {
  return NotInBuild(kRuntime);
}

}  // namespace steerd::cmd
