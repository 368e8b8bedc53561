#include "cmd/steerd/nodes.h"

#include <chrono>

namespace steerd::cmd {

Result<std::shared_ptr<ssh::Service>> BuildNodeService(const config::File& cfg) {
  if (!cfg.NodesEnabled()) return std::shared_ptr<ssh::Service>();
  auto signer = ssh::LoadSigner(cfg.nodes.key_path);
  if (!signer) return Fail(signer.error());
  return std::make_shared<ssh::Service>(std::move(*signer), std::chrono::seconds(15));
}

}  // namespace steerd::cmd
