#include "api/operations.h"

#include "http/server.h"

namespace steerd::api {
namespace {

// What an operation answers until it is implemented.
template <typename Resp>
Result<Resp> DefaultAnswer(Operations&, const RequestContext&, std::string_view operation) {
  return Resp(NotConfigured(operation));
}

// The readiness check: requests get a handler promptly, and the control
// database answers a ping made with the request's context.
Status Ready(Operations& ops, const RequestContext& ctx) {
  if (const http::HandlerLoad* load = ops.Handlers()) {
    if (auto stall = load->Stalled()) return Fail(*stall);
  }
  // Picked to run at once because the handlers were stalled, and they came
  // free since: the ping may block, which an I/O task must not.
  if (http::OnIoTask()) return Fail("http: the handlers were stalled a moment ago");
  Pinger* db = ops.ControlDatabase();
  if (db == nullptr) return Fail("no control database is configured");
  if (auto st = db->Ping(ctx.Ctx()); !st) return Wrap(st.error(), "ping control database");
  return {};
}

// A failed check is the probe's verdict, not a refusal to come back from:
// 500 whatever failed, a database out of reach included.
template <typename Resp, typename Success>
Result<Resp> Probe(Operations& ops, const RequestContext& ctx) {
  if (auto st = Ready(ops, ctx); !st) return Resp(ProblemResponse{FailureProblem(st.error())});
  return Resp(Success{{"ok"}});
}

template <>
Result<GetLiveResponseObject> DefaultAnswer(Operations&, const RequestContext&, std::string_view) {
  return GetLiveResponseObject(GetLive200JSONResponse{{"ok"}});
}

template <>
Result<GetHealthResponseObject> DefaultAnswer(Operations& ops, const RequestContext& ctx,
                                              std::string_view) {
  return Probe<GetHealthResponseObject, GetHealth200JSONResponse>(ops, ctx);
}

template <>
Result<GetReadyResponseObject> DefaultAnswer(Operations& ops, const RequestContext& ctx,
                                             std::string_view) {
  return Probe<GetReadyResponseObject, GetReady200JSONResponse>(ops, ctx);
}

}  // namespace

#define STEERD_API_DEFAULT(Op, Success)                                                     \
  Result<Op##ResponseObject> Operations::Op(const RequestContext& ctx, Op##RequestObject) { \
    return DefaultAnswer<Op##ResponseObject>(*this, ctx, #Op);                              \
  }
STEERD_API_OPERATIONS(STEERD_API_DEFAULT)
#undef STEERD_API_DEFAULT

}  // namespace steerd::api
