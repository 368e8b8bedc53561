// The node operations that the SSH client service answers.

#include "handlers/answers.h"
#include "handlers/server.h"

namespace steerd::handlers {

void UseNodeService(Hooks& hooks, std::shared_ptr<ssh::Service> service) {
  hooks.NodePublicKey = service->PublicKey();
  hooks.ProbeHost = [service](const Context& ctx, const fleet::Target& target) {
    return service->Probe(ctx, target);
  };
}

Result<api::GetNodeAccessKeyResponseObject> Server::GetNodeAccessKey(
    const api::RequestContext&, api::GetNodeAccessKeyRequestObject) {
  using Resp = api::GetNodeAccessKeyResponseObject;
  if (!hooks_.ProbeHost || hooks_.NodePublicKey.empty()) {
    return Resp(NotConfiguredKey("nodes.enabled"));
  }
  api::GetNodeAccessKey200JSONResponse out;
  out.public_key = hooks_.NodePublicKey;
  return Resp(std::move(out));
}

}  // namespace steerd::handlers
