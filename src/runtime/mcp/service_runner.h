#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/mcp/service.h"
#include "runtime/runner.h"

namespace steerd::runtime::mcp {

// The managed-service side of the workload runner: services run as "service"
// units in the same slots, on the same loopback ports and from the same
// release store as tenant generations.
class SystemdServiceRunner final : public MCPRuntimeManager {
 public:
  SystemdServiceRunner(std::shared_ptr<SystemdNodeRunner> node,
                       std::function<void(std::string_view line)> logger = nullptr)
      : node_(std::move(node)), logger_(std::move(logger)) {}

  // Reuses the newest active unit of the same release and runtime; otherwise
  // starts one in a free slot and waits for it, stopping it again when it
  // never becomes active.
  EnsuredService EnsureService(const Context& ctx, const ServiceSpec& spec) override;
  Status PruneService(const Context& ctx, const std::string& key, const std::string& keep) override;

 private:
  std::shared_ptr<SystemdNodeRunner> node_;
  std::function<void(std::string_view line)> logger_;
};

// The hash deciding whether a running generation may be kept: arguments with
// both addresses at port 0, environment, INI and the service template.
Result<std::string> ServiceFingerprint(const SystemdNodeRunner& node, const ServiceSpec& spec);

}  // namespace steerd::runtime::mcp
