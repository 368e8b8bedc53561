// The feedback intake of tenant instances.

#include "handlers/server.h"

namespace steerd::handlers {

// An error from the relay is already a complete answer and is passed on unchanged. On success the
// caller learns only the issue number and whether the screenshot was attached.
Result<api::IntakeFeedbackResponseObject> Server::IntakeFeedback(
    const api::RequestContext& ctx, api::IntakeFeedbackRequestObject request) {
  using Resp = api::IntakeFeedbackResponseObject;
  auto relayed =
      feedback_->Relay(ctx.Ctx(), request.params.x_vyr_feedback_token, request.body.get());
  if (!relayed) return Resp(std::move(relayed.error()));
  api::IntakeFeedback200JSONResponse out;
  out.issue_number = relayed->IssueNumber;
  out.screenshot_attached = relayed->ScreenshotAttached;
  return Resp(std::move(out));
}

}  // namespace steerd::handlers
