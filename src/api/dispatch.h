#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "api/binding.h"
#include "api/limits.h"
#include "api/operations.h"
#include "http/message.h"

namespace steerd::api {

// One step of the chain around an operation. Request and response objects
// travel untyped, so one middleware serves every operation; the answer is
// empty when the operation returned nothing.
using StrictHandlerFunc = std::function<Result<std::any>(
    const RequestContext& ctx, http::ResponseWriter& w, http::Request& r, std::any request)>;

// Wraps the chain of one operation (named as in the route table). It is
// called once per operation, when the dispatcher is built, and what it
// returns serves every request of that operation, on many threads at once.
// Handing `next` back as it is leaves the operation out of the untyped chain.
using StrictMiddlewareFunc =
    std::function<StrictHandlerFunc(StrictHandlerFunc next, std::string_view operation)>;

using ErrorHook = std::function<void(http::ResponseWriter&, http::Request&, const Error&)>;

struct StrictOptions {
  ErrorHook request_error = WriteRequestValidationProblem;
  ErrorHook response_error = WriteResponseInternalProblem;
  // A JSON request body larger than this is answered 413.
  uint64_t max_json_body = kJsonBodyLimit;
  // The bound on each database statement of an operation, by its name;
  // asked once per operation, when the dispatcher is built.
  std::function<std::optional<std::chrono::milliseconds>(std::string_view operation)>
      statement_timeout = StatementTimeoutOf;
};

// Turns bound requests into typed calls of the operations: builds the request
// object (decoding the body), runs the middlewares and the operation, and
// writes what comes back. Each operation's chain of middlewares is composed
// once, when the dispatcher is built.
class Dispatcher {
 public:
  Dispatcher(Operations& ops, std::vector<StrictMiddlewareFunc> middlewares,
             StrictOptions options = {});

  // Serves one request of the route at `route_index` of RouteTable(); the
  // text values move out of `params`.
  void Serve(size_t route_index, BoundParams& params, http::ResponseWriter& w,
             http::Request& r) const;

 private:
  // One route's operation as served.
  struct Entry {
    using Run = void (*)(const Dispatcher&, const Entry&, BoundParams&, http::ResponseWriter&,
                         http::Request&);
    Run run;
    std::string_view operation;
    std::optional<std::chrono::milliseconds> statement_timeout;
    // The operation inside the middlewares that wrap it.
    StrictHandlerFunc chain;
    // No middleware wraps the operation: it is called with its request and
    // answer as they are, never through the untyped chain.
    bool direct;
  };

  template <typename Req, typename Resp, auto Method>
  static Entry Compose(Operations& ops, std::string_view operation,
                       const std::vector<StrictMiddlewareFunc>& middlewares);
  template <typename Req, typename Resp, auto Method>
  static void Run(const Dispatcher& d, const Entry& e, BoundParams& b, http::ResponseWriter& w,
                  http::Request& r);

  Operations& ops_;
  StrictOptions options_;
  std::vector<Entry> entries_;  // by place in RouteTable()
};

// The router over the route table: binds each route's parameters (answering
// binding failures in plain text) and hands the request to the dispatcher.
http::Handler HandlerWithOptions(const Dispatcher& dispatcher);

}  // namespace steerd::api
