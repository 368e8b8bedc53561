// What this control plane allows, the shared MCP gateway's state, and
// reconcile passes asked for and followed through the API.

#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"
#include "runtime/mcp/state.h"

namespace steerd::handlers {
namespace {

// Zero stands for a time that is not set; converted as it is, it would read as a moment in 1970,
// so the field is left out.
api::OptInstant NonZeroInstant(int64_t millis) {
  if (millis == 0) return std::nullopt;
  return InstantOf(millis);
}

}  // namespace

Result<api::GetControlPlaneInfoResponseObject> Server::GetControlPlaneInfo(
    const api::RequestContext&, api::GetControlPlaneInfoRequestObject) {
  api::GetControlPlaneInfo200JSONResponse out;
  out.can_delete_deployments = settings_.AllowDestructive;
  out.deployment_environment = settings_.DeploymentEnvironment;
  return api::GetControlPlaneInfoResponseObject(std::move(out));
}

Result<api::GetMCPServiceResponseObject> Server::GetMCPService(const api::RequestContext& ctx,
                                                               api::GetMCPServiceRequestObject) {
  using Resp = api::GetMCPServiceResponseObject;
  api::GetMCPService200JSONResponse out;
  // These values are the answer while no gateway workload is recorded: the state is "provisioning"
  // and the image is the one from the settings. A recorded workload replaces the state and image
  // below, while the URL always comes from the settings.
  out.state = "provisioning";
  out.url = settings_.MCPPublicURL;
  out.desired_image = settings_.MCPDesiredImage;
  auto gateway = runtime::mcp::ReadGatewayState(ctx.Ctx(), Q());
  if (!gateway) return Resp(Internal(gateway.error()));
  if (!gateway->workload) return Resp(std::move(out));
  const db::ManagedWorkload& workload = *gateway->workload;
  out.state = workload.ObservedState;
  out.desired_image = workload.DesiredImage;
  out.last_checked_at = InstantPtr(workload.LastCheckedAt);
  out.last_error = workload.LastError;
  // Set only when the state has an active entry, so a workload can be reported without a digest.
  if (gateway->active) out.active_image_digest = gateway->active->ImageDigest;
  return Resp(std::move(out));
}

Result<api::TriggerReconcileResponseObject> Server::TriggerReconcile(
    const api::RequestContext&, api::TriggerReconcileRequestObject) {
  api::TriggerReconcile202JSONResponse out;
  // Stays in the answer when neither hook is set, when TriggerPass gives id 0, or when Trigger
  // returns false. The response is a 202 in each case, so callers must read the status field.
  out.status = "disabled";
  if (hooks_.TriggerPass) {
    // TriggerPass takes precedence: once it is set, Trigger is not tried, even after an id of 0.
    // The inserted flag is ignored, so any other id is answered as queued.
    const auto [id, inserted] = hooks_.TriggerPass();
    (void)inserted;
    if (id != 0) {
      out.status = "queued";
      out.pass_id = id;
    }
  } else if (hooks_.Trigger && hooks_.Trigger()) {
    // Trigger yields no id, so the answer carries no pass for the caller to follow.
    out.status = "queued";
  }
  return api::TriggerReconcileResponseObject(std::move(out));
}

Result<api::GetReconcilePassResponseObject> Server::GetReconcilePass(
    const api::RequestContext& ctx, api::GetReconcilePassRequestObject request) {
  using Resp = api::GetReconcilePassResponseObject;
  api::GetReconcilePass200JSONResponse out;
  out.id = request.pass_id;
  out.state = "unknown";
  // Without the hook the caller gets its own id back with state "unknown" as a normal 200 answer,
  // not an error.
  if (!hooks_.ReconcilePass) return Resp(std::move(out));
  auto pass = hooks_.ReconcilePass(ctx.Ctx(), request.pass_id);
  if (!pass) return Resp(Internal(pass.error()));
  out.id = pass->ID;
  out.state = pass->State;
  out.queued_at = NonZeroInstant(pass->QueuedAt);
  out.started_at = NonZeroInstant(pass->StartedAt);
  out.finished_at = NonZeroInstant(pass->FinishedAt);
  if (!pass->Error.empty()) out.error = pass->Error;
  return Resp(std::move(out));
}

}  // namespace steerd::handlers
