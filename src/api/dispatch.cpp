/*
 * Connects the route table to the typed operations. At construction the Dispatcher composes one
 * Entry per route, holding the Run instantiation for its operation, its statement timeout and the
 * middleware chain around the call. For a request, the handler from HandlerWithOptions binds the
 * parameters and calls Serve, which finds the entry by route index. Run then fills the request
 * object, reads its body, calls the operation directly or through the chain, and writes the
 * answer. Entries do not change after construction, so requests on different threads can share
 * them.
 */
#include "api/dispatch.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "api/records_json.h"
#include "api/router.h"
#include "api/routes.h"
#include "api/writers.h"

namespace steerd::api {
namespace {

// Moving bound values into request objects. The positions follow the
// binding order of each operation's route.

void Fill(EmptyRequest*, BoundParams&) {}
// Slots are read by type as well as position: a required one read as the wrong type throws
// std::bad_variant_access, while an optional one read so comes back as absent. A change to a
// route's parameter order needs the same change here.
void Fill(TenantIdRequest* r, BoundParams& b) { r->tenant_id = b.Id(0); }
void Fill(NodeIdRequest* r, BoundParams& b) { r->node_id = b.Id(0); }
void Fill(GetReconcilePassRequestObject* r, BoundParams& b) { r->pass_id = b.Int(0); }
void Fill(RestartDeploymentRequestObject* r, BoundParams& b) {
  r->node = b.TakeText(0);
  r->unit = b.TakeText(1);
}
void Fill(GetDeploymentLogsRequestObject* r, BoundParams& b) {
  r->node = b.TakeText(0);
  r->unit = b.TakeText(1);
  r->params = {b.OptInt32(2), b.TakeOptText(3)};
}

// FillParams starts at a given slot, so a parameter group can stand alone or follow an id:
// ListReleases passes 0, requests with a tenant id pass 1.
void FillParams(PageParams* p, BoundParams& b, size_t at) {
  *p = {b.OptInt32(at), b.OptInt32(at + 1)};
}
void FillParams(ConfirmSlugParams* p, BoundParams& b, size_t at) {
  p->confirm_slug = b.TakeText(at);
}
void FillParams(ControlTokenParams* p, BoundParams& b, size_t at) {
  p->x_vyr_control_token = b.TakeText(at);
}
void FillParams(ControlTokenActorParams* p, BoundParams& b, size_t at) {
  *p = {b.TakeText(at), b.TakeOptText(at + 1)};
}

void Fill(ListAuditRequestObject* r, BoundParams& b) {
  r->params = {b.OptInt32(0), b.OptInt32(1), b.TakeOptText(2), b.TakeOptText(3)};
}
void Fill(ListReleasesRequestObject* r, BoundParams& b) { FillParams(&r->params, b, 0); }
void Fill(ListTenantsRequestObject* r, BoundParams& b) {
  r->params = {b.OptInt32(0), b.OptInt32(1), b.TakeOptText(2)};
}
void Fill(ListSelfBackupsRequestObject* r, BoundParams& b) { FillParams(&r->params, b, 0); }
void Fill(ListSelfSnapshotInstancesRequestObject* r, BoundParams& b) {
  FillParams(&r->params, b, 0);
}
void Fill(CreateSelfBackupRequestObject* r, BoundParams& b) { FillParams(&r->params, b, 0); }
template <typename P>
void Fill(TenantIdParamsRequest<P>* r, BoundParams& b) {
  r->tenant_id = b.Id(0);
  FillParams(&r->params, b, 1);
}
void Fill(GetSelfBackupArchiveRequestObject* r, BoundParams& b) {
  r->backup_id = b.Id(0);
  FillParams(&r->params, b, 1);
}
void Fill(CreateSelfSnapshotInstanceRequestObject* r, BoundParams& b) {
  r->backup_id = b.Id(0);
  // Slot 2 is the required text: TakeText throws when it is absent, where slots 1 and 3 give
  // nullopt.
  r->params = {b.TakeOptText(1), b.TakeText(2), b.TakeOptText(3)};
}
// The body is not a bound parameter; PrepareBody fills it later.
template <typename Body>
void Fill(BodyRequest<Body>*, BoundParams&) {}
template <typename Body>
void Fill(TenantIdBodyRequest<Body>* r, BoundParams& b) {
  r->tenant_id = b.Id(0);
}
void Fill(SetNodeJumpHostRequestObject* r, BoundParams& b) { r->node_id = b.Id(0); }
void Fill(ReportSelfVersionRequestObject* r, BoundParams& b) { FillParams(&r->params, b, 0); }
void Fill(IntakeFeedbackRequestObject* r, BoundParams& b) {
  r->params.x_vyr_feedback_token = b.TakeText(0);
}
void Fill(ReceiveSelfBackupRequestObject* r, BoundParams& b) { FillParams(&r->params, b, 0); }

// Gives readable type names for error texts. __cxa_demangle returns a malloc'ed buffer, hence
// std::free as the deleter; when it fails, the raw name is used.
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
  // The branch is chosen at compile time. A request that matches none of the three, such as one
  // without a body, falls through with nothing read.
  if constexpr (std::is_same_v<Req, IntakeFeedbackRequestObject>) {
    auto reader = OpenMultipart(r);
    if (!reader) {
      o.request_error(w, r, reader.error().Wrap("can't decode multipart body"));
      return Prepared::kAnswered;
    }
    req.body = *reader;
  } else if constexpr (std::is_same_v<Req, ReceiveSelfBackupRequestObject>) {
    // The stream is handed over unread; max_json_body bounds only the JSON branch.
    req.body = r.body;
  } else if constexpr (requires { DecodeJson(std::string_view(), &req.body); }) {
    auto text = http::ReadAll(*r.body, o.max_json_body);
    if (!text) {
      // The 413 is written here and not through the request_error hook, which gets the other read
      // failures and the decode failures.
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

// The innermost step of an operation's chain: its typed call behind the
// untyped interface of the middlewares.
template <typename Req, auto Method>
struct CallOperation {
  Operations* ops;

  Result<std::any> operator()(const RequestContext& ctx, http::ResponseWriter&, http::Request&,
                              std::any request) const {
    // The pointer form of any_cast gives null instead of throwing when a middleware passed on a
    // request of another type.
    Req* typed = std::any_cast<Req>(&request);
    if (typed == nullptr) {
      return Fail(fmt::format("unexpected request type: {}", TypeName(request.type())));
    }
    auto answer = (ops->*Method)(ctx, std::move(*typed));
    if (!answer) return Fail(answer.error());
    // An empty any stands for an answer with nothing to write, and Run tests has_value for it.
    // Otherwise the any holds the operation's whole response variant, the type Run casts to.
    if (std::holds_alternative<std::monostate>(*answer)) return std::any();
    return std::any(std::move(*answer));
  }
};

// Writes an operation's answer; nothing for an empty one (the server's empty
// 200).
template <typename Resp>
Status WriteAnswer(http::ResponseWriter& w, const Resp& answer) {
  return std::visit(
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
      answer);
}

}  // namespace

template <typename Req, typename Resp, auto Method>
Dispatcher::Entry Dispatcher::Compose(Operations& ops, std::string_view operation,
                                      const std::vector<StrictMiddlewareFunc>& middlewares) {
  using Call = CallOperation<Req, Method>;
  StrictHandlerFunc chain = Call{&ops};
  // Each pass wraps what the last one built: with middlewares a and b the result is b(a(call)), so
  // b sees the request first.
  for (const auto& mw : middlewares) chain = mw(std::move(chain), operation);
  // Every middleware handed the call back as it was.
  bool direct = chain.template target<Call>() != nullptr;
  // The operation name is kept as a view, so its text must outlive the dispatcher; the constructor
  // passes the route table's own. The direct flag has to be worked out before chain is moved from.
  return Entry{&Run<Req, Resp, Method>, operation, std::nullopt, std::move(chain), direct};
}

template <typename Req, typename Resp, auto Method>
void Dispatcher::Run(const Dispatcher& d, const Entry& e, BoundParams& b, http::ResponseWriter& w,
                     http::Request& r) {
  Req req{};
  Fill(&req, b);
  // The answer has already been written, so the operation must not run.
  if (PrepareBody(req, w, r, d.options_) == Prepared::kAnswered) return;

  Context ctx = r.context;
  if (e.statement_timeout) ctx = Context::WithStatementTimeout(ctx, *e.statement_timeout);
  RequestContext request_ctx(std::move(ctx));
  Status written;
  // The direct path avoids packing the request and the answer into std::any; otherwise both paths
  // call the same method and write with WriteAnswer.
  if (e.direct) {
    auto answer = (d.ops_.*Method)(request_ctx, std::move(req));
    if (!answer) {
      d.options_.response_error(w, r, answer.error());
      return;
    }
    written = WriteAnswer(w, *answer);
  } else {
    auto out = e.chain(request_ctx, w, r, std::any(std::move(req)));
    if (!out) {
      d.options_.response_error(w, r, out.error());
      return;
    }
    if (!out->has_value()) return;  // the server's empty 200
    // any_cast needs the exact type. Besides the operation's response variant, a bare
    // ProblemResponse is accepted, so a middleware can refuse without knowing which operation it
    // wraps.
    if (auto* answer = std::any_cast<Resp>(&*out)) {
      written = WriteAnswer(w, *answer);
    } else if (auto* problem = std::any_cast<ProblemResponse>(&*out)) {
      written = WriteProblem(w, problem->problem);
    } else {
      written = Fail(fmt::format("unexpected response type: {}", TypeName(out->type())));
    }
  }
  // Collects failures of the write itself as well as the unexpected type from above.
  if (!written) d.options_.response_error(w, r, written.error());
}

Dispatcher::Dispatcher(Operations& ops, std::vector<StrictMiddlewareFunc> middlewares,
                       StrictOptions options)
    : ops_(ops), options_(std::move(options)) {
  using Composer =
      Entry (*)(Operations&, std::string_view, const std::vector<StrictMiddlewareFunc>&);
  // Maps each listed operation's name to its own Compose instantiation, which turns the names in
  // the route table into typed code. It is needed only while the entries are built.
  std::map<std::string_view, Composer> by_name;
#define STEERD_API_ENTRY(Op, Success) \
  by_name[#Op] = &Compose<Op##RequestObject, Op##ResponseObject, &Operations::Op>;
  STEERD_API_OPERATIONS(STEERD_API_ENTRY)
#undef STEERD_API_ENTRY
  for (const auto& route : RouteTable()) {
    // Checked at construction so that BoundParams::Add cannot run out of slots while a request is
    // served.
    if (route.params.size() > BoundParams::kMaxParams) {
      throw std::logic_error("api: a route binds more parameters than a request holds");
    }
    // at throws when the table names an operation the list lacks, so such a mismatch stops
    // construction instead of failing a request.
    Entry e = by_name.at(route.operation)(ops, route.operation, middlewares);
    if (options_.statement_timeout) e.statement_timeout = options_.statement_timeout(e.operation);
    // Appended in table order, because Serve looks an entry up by its route index.
    entries_.push_back(std::move(e));
  }
}

void Dispatcher::Serve(size_t route_index, BoundParams& params, http::ResponseWriter& w,
                       http::Request& r) const {
  const Entry& e = entries_.at(route_index);
  e.run(*this, e, params, w, r);
}

http::Handler HandlerWithOptions(const Dispatcher& dispatcher) {
  // Shared because the returned handler is copyable, and its copies must use one router.
  auto router = std::make_shared<Router>();
  const auto& table = RouteTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const RouteSpec* route = &table[i];
    // The lambda holds the dispatcher by reference, so the dispatcher must outlive the returned
    // handler. Its BoundParams is created per request, so concurrent calls share no bound values.
    router->Handle(
        route->method, route->path,
        [&dispatcher, route, i](http::ResponseWriter& w, http::Request& r,
                                const Captures& captures) {
          BoundParams bound;
          if (auto st = BindParams(*route, captures, r, &bound); !st) {
            WriteBindingError(w, st.error());
            return;
          }
          dispatcher.Serve(i, bound, w, r);
        },
        route->serve_head);
  }
  return [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
}

}  // namespace steerd::api
