#pragma once

// Stand-ins for collaborators that the reconciler cannot do without but
// that this build does not carry yet. Each refuses every call with one clear
// reason, so a pass that needs them fails visibly instead of pretending.

#include <map>
#include <string>

#include "reconcile/collaborators.h"

namespace steerd::cmd {

class AbsentWorkloadRuntime final : public reconcile::NodeRunner {
 public:
  Result<reconcile::RuntimeObservation> ActiveObservation(const Context&, const std::string&,
                                                          const std::string&) override;
  Result<std::string> Endpoint(const Context&, const std::string&, const std::string&) override;
  Result<reconcile::RuntimeObservation> Observation(const Context&, const std::string&,
                                                    const std::string&) override;
  Status Prune(const Context&, const std::map<std::string, std::string>&) override;
  Status Seed(const Context&, const std::string&) override;
  Result<std::string> StartTenant(const Context&, const reconcile::TenantSpec&) override;
  Status Stop(const Context&, const std::string&) override;
  Result<bool> TenantOnImage(const Context&, const reconcile::TenantSpec&) override;
  Status WaitReady(const Context&, const std::string&) override;
};

}  // namespace steerd::cmd
