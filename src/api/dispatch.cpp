#include "api/dispatch.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "api/records_json.h"
#include "api/router.h"
#include "api/routes.h"
#include "api/writers.h"

namespace steerd::api {
namespace {

// Copying bound values into request objects. The positions follow the
// binding order of each operation's route.

void Fill(EmptyRequest*, const BoundParams&) {}
void Fill(TenantIdRequest* r, const BoundParams& b) { r->tenant_id = b.Id(0); }
void Fill(NodeIdRequest* r, const BoundParams& b) { r->node_id = b.Id(0); }
void Fill(GetReconcilePassRequestObject* r, const BoundParams& b) { r->pass_id = b.Int(0); }
void Fill(RestartDeploymentRequestObject* r, const BoundParams& b) {
  r->node = b.Text(0);
  r->unit = b.Text(1);
}
void Fill(GetDeploymentLogsRequestObject* r, const BoundParams& b) {
  r->node = b.Text(0);
  r->unit = b.Text(1);
  r->params = {b.OptInt32(2), b.OptText(3)};
}

void FillParams(PageParams* p, const BoundParams& b, size_t at) {
  *p = {b.OptInt32(at), b.OptInt32(at + 1)};
}
void FillParams(ConfirmSlugParams* p, const BoundParams& b, size_t at) {
  p->confirm_slug = b.Text(at);
}
void FillParams(ControlTokenParams* p, const BoundParams& b, size_t at) {
  p->x_vyr_control_token = b.Text(at);
}
void FillParams(ControlTokenActorParams* p, const BoundParams& b, size_t at) {
  *p = {b.Text(at), b.OptText(at + 1)};
}

void Fill(ListAuditRequestObject* r, const BoundParams& b) {
  r->params = {b.OptInt32(0), b.OptInt32(1), b.OptText(2), b.OptText(3)};
}
void Fill(ListReleasesRequestObject* r, const BoundParams& b) { FillParams(&r->params, b, 0); }
void Fill(ListTenantsRequestObject* r, const BoundParams& b) {
  r->params = {b.OptInt32(0), b.OptInt32(1), b.OptText(2)};
}
void Fill(ListSelfBackupsRequestObject* r, const BoundParams& b) { FillParams(&r->params, b, 0); }
void Fill(ListSelfSnapshotInstancesRequestObject* r, const BoundParams& b) {
  FillParams(&r->params, b, 0);
}
void Fill(CreateSelfBackupRequestObject* r, const BoundParams& b) { FillParams(&r->params, b, 0); }
template <typename P>
void Fill(TenantIdParamsRequest<P>* r, const BoundParams& b) {
  r->tenant_id = b.Id(0);
  FillParams(&r->params, b, 1);
}
void Fill(GetSelfBackupArchiveRequestObject* r, const BoundParams& b) {
  r->backup_id = b.Id(0);
  FillParams(&r->params, b, 1);
}
void Fill(CreateSelfSnapshotInstanceRequestObject* r, const BoundParams& b) {
  r->backup_id = b.Id(0);
  r->params = {b.OptText(1), b.Text(2), b.OptText(3)};
}
template <typename Body>
void Fill(BodyRequest<Body>*, const BoundParams&) {}
template <typename Body>
void Fill(TenantIdBodyRequest<Body>* r, const BoundParams& b) {
  r->tenant_id = b.Id(0);
}
void Fill(SetNodeJumpHostRequestObject* r, const BoundParams& b) { r->node_id = b.Id(0); }
void Fill(ReportSelfVersionRequestObject* r, const BoundParams& b) { FillParams(&r->params, b, 0); }
void Fill(IntakeFeedbackRequestObject* r, const BoundParams& b) {
  r->params.x_vyr_feedback_token = b.Text(0);
}
void Fill(ReceiveSelfBackupRequestObject* r, const BoundParams& b) { FillParams(&r->params, b, 0); }

std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

enum class Prepared { kOk, kAnswered };

// Reads the body the operation declares into its request object; answers
// and reports kAnswered when it cannot.
template <typename Req>
Prepared PrepareBody(Req& req, http::ResponseWriter& w, http::Request& r, const StrictOptions& o) {
  if constexpr (std::is_same_v<Req, IntakeFeedbackRequestObject>) {
    auto reader = OpenMultipart(r);
    if (!reader) {
      o.request_error(w, r, reader.error().Wrap("can't decode multipart body"));
      return Prepared::kAnswered;
    }
    req.body = *reader;
  } else if constexpr (std::is_same_v<Req, ReceiveSelfBackupRequestObject>) {
    req.body = r.body;
  } else if constexpr (requires { DecodeJson(std::string_view(), &req.body); }) {
    auto text = http::ReadAll(*r.body, o.max_json_body);
    if (!text) {
      if (http::IsBodyTooLarge(text.error())) {
        (void)WriteProblem(
            w, ProblemAnswer(413, "request_too_large", "Request too large",
                             fmt::format("request body exceeds {} bytes", o.max_json_body))
                   .problem);
      } else {
        o.request_error(w, r, text.error().Wrap("can't read request body"));
      }
      return Prepared::kAnswered;
    }
    if (auto st = DecodeJson(*text, &req.body); !st) {
      o.request_error(w, r, st.error().Wrap("can't decode JSON body"));
      return Prepared::kAnswered;
    }
  }
  return Prepared::kOk;
}

}  // namespace

template <typename Req, typename Resp, auto Method>
void Dispatcher::Run(const Dispatcher& d, std::string_view op, const BoundParams& b,
                     http::ResponseWriter& w, http::Request& r) {
  Req req{};
  Fill(&req, b);
  if (PrepareBody(req, w, r, d.options_) == Prepared::kAnswered) return;

  Operations& ops = d.ops_;
  StrictHandlerFunc chain = [&ops](const RequestContext& ctx, http::ResponseWriter&, http::Request&,
                                   std::any request) -> Result<std::any> {
    Req* typed = std::any_cast<Req>(&request);
    if (typed == nullptr) {
      return Fail(fmt::format("unexpected request type: {}", TypeName(request.type())));
    }
    auto answer = (ops.*Method)(ctx, std::move(*typed));
    if (!answer) return Fail(answer.error());
    if (std::holds_alternative<std::monostate>(*answer)) return std::any();
    return std::any(std::move(*answer));
  };
  for (const auto& mw : d.middlewares_) chain = mw(std::move(chain), op);

  Context ctx = r.context;
  if (auto bound = d.options_.statement_timeout ? d.options_.statement_timeout(op) : std::nullopt) {
    ctx = Context::WithStatementTimeout(ctx, *bound);
  }
  auto out = chain(RequestContext(std::move(ctx)), w, r, std::any(std::move(req)));
  if (!out) {
    d.options_.response_error(w, r, out.error());
    return;
  }
  if (!out->has_value()) return;  // the server's empty 200
  Status written;
  if (auto* answer = std::any_cast<Resp>(&*out)) {
    written = std::visit(
        [&](const auto& v) -> Status {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return {};
          } else if constexpr (std::is_same_v<V, ProblemResponse>) {
            return WriteProblem(w, v.problem);
          } else {
            return VisitResponse(w, v);
          }
        },
        *answer);
  } else if (auto* problem = std::any_cast<ProblemResponse>(&*out)) {
    written = WriteProblem(w, problem->problem);
  } else {
    written = Fail(fmt::format("unexpected response type: {}", TypeName(out->type())));
  }
  if (!written) d.options_.response_error(w, r, written.error());
}

Dispatcher::Dispatcher(Operations& ops, std::vector<StrictMiddlewareFunc> middlewares,
                       StrictOptions options)
    : ops_(ops), middlewares_(std::move(middlewares)), options_(std::move(options)) {
  using Entry = void (*)(const Dispatcher&, std::string_view, const BoundParams&,
                         http::ResponseWriter&, http::Request&);
  std::map<std::string_view, Entry> by_name;
#define STEERD_API_ENTRY(Op, Success) \
  by_name[#Op] = &Run<Op##RequestObject, Op##ResponseObject, &Operations::Op>;
  STEERD_API_OPERATIONS(STEERD_API_ENTRY)
#undef STEERD_API_ENTRY
  for (const auto& route : RouteTable()) entries_.push_back(by_name.at(route.operation));
}

void Dispatcher::Serve(size_t route_index, const BoundParams& params, http::ResponseWriter& w,
                       http::Request& r) const {
  entries_.at(route_index)(*this, RouteTable()[route_index].operation, params, w, r);
}

http::Handler HandlerWithOptions(const Dispatcher& dispatcher) {
  auto router = std::make_shared<Router>();
  const auto& table = RouteTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const RouteSpec* route = &table[i];
    router->Handle(
        route->method, route->path,
        [&dispatcher, route, i](http::ResponseWriter& w, http::Request& r,
                                const Captures& captures) {
          auto bound = BindParams(*route, captures, r);
          if (!bound) {
            WriteBindingError(w, bound.error());
            return;
          }
          dispatcher.Serve(i, *bound, w, r);
        },
        route->serve_head);
  }
  return [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
}

}  // namespace steerd::api
