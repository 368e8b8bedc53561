// Typed dispatch, writers, problems and probes over the real HTTP stack.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/front_door.h"
#include "core/log.h"
#include "support/api/api_server.h"
#include "support/http/growing_file.h"

namespace steerd::api {
namespace {

using steerd::testing::ApiServer;
using steerd::testing::MakeRequest;
using steerd::testing::RawConnection;
using steerd::testing::RawResponse;

// The last byte, 0xab, selects the stubs' ordinary answers; ids ending in ff or 01 select the
// special ones in GetTenant and GetNode.
constexpr const char* kTenantId = "0190f5a2-7c3e-7a11-8b2c-0123456789ab";

// Captures log lines for the duration of a test.
class LogCapture {
 public:
  // The sink keeps this object's address and can be called from server threads, hence the lock.
  // Declare a LogCapture before the ApiServer it listens to, so that the server is destroyed first
  // and nothing logs into a dead object.
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Replaces the sink before the mutex and the lines are destroyed; the old one would be left with
  // a dangling pointer.
  ~LogCapture() { SetLogSink({}); }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Stub operations that answer with fixed values, in places chosen by the last byte of the id, and
// record what they were handed. The server works on this very object, so it must be declared
// before the ApiServer. The recording fields without a lock are read by the tests after the call
// has been answered.
class TestOps : public Operations {
 public:
  Result<GetTenantResponseObject> GetTenant(const RequestContext& ctx,
                                            GetTenantRequestObject r) override {
    // The string is present when a middleware put one into the context with ctx.With; otherwise
    // seen_actor keeps its old value.
    if (auto who = ctx.Value<std::string>()) seen_actor = *who;
    Tenant t;
    t.id = r.tenant_id;
    // Holds the three characters that the JSON writer must escape.
    t.slug = "acme<&>";
    t.created_at = InstantFromMillis(1000);
    // Counted in seconds from 1970, this is roughly the year 11476. The operation itself succeeds,
    // so the failure arises later, while its answer is being encoded.
    if (r.tenant_id.bytes[15] == 0xff) t.updated_at = Instant{300000000000, 0, 0};  // year > 9999
    return GetTenantResponseObject(GetTenant200JSONResponse{t});
  }
  Result<CreateTenantResponseObject> CreateTenant(const RequestContext&,
                                                  CreateTenantRequestObject r) override {
    created = r.body;
    ++create_calls;
    return CreateTenantResponseObject(CreateTenant201JSONResponse{Tenant{.slug = r.body.slug}});
  }
  Result<GetTenantInstallResponseObject> GetTenantInstall(const RequestContext&,
                                                          GetTenantInstallRequestObject) override {
    return GetTenantInstallResponseObject(GetTenantInstall200TextResponse{"[a]\nb = <c>"});
  }
  Result<DeleteNodeResponseObject> DeleteNode(const RequestContext&,
                                              DeleteNodeRequestObject) override {
    return DeleteNodeResponseObject(DeleteNode204Response{});
  }
  Result<GetNodeResponseObject> GetNode(const RequestContext&, GetNodeRequestObject r) override {
    // Two ways to fail: an id ending in 01 returns a finished problem as its answer, while other
    // ids return a plain error that the dispatch has to turn into a problem itself.
    if (r.node_id.bytes[15] == 1)
      return ProblemResponse{
          ProblemFromError(Error::Of(ErrorKind::kNotFound, "node x").Wrap("get node"))};
    return Fail(Error("dial tcp 10.0.0.9:22: connection refused <secret>").Wrap("probe node"));
  }
  Result<TriggerReconcileResponseObject> TriggerReconcile(const RequestContext&,
                                                          TriggerReconcileRequestObject) override {
    return TriggerReconcileResponseObject(
        TriggerReconcile202JSONResponse{ReconcileAck{7, "queued"}});
  }
  Result<GetSelfBackupArchiveResponseObject> GetSelfBackupArchive(
      const RequestContext&, GetSelfBackupArchiveRequestObject) override {
    // The length given is the file's full planned length, not what has been filled so far, so a
    // file that fails half way has already promised more than it delivers.
    return GetSelfBackupArchiveResponseObject(
        GetSelfBackupArchive200ApplicationzipResponse{file, static_cast<int64_t>(file->length())});
  }
  Result<IntakeFeedbackResponseObject> IntakeFeedback(const RequestContext&,
                                                      IntakeFeedbackRequestObject r) override {
    FeedbackIntakeReceipt receipt;
    for (;;) {
      // NextPart has three outcomes: an error, an empty result at the end of the form, or a part.
      // The size error is told apart first because it has its own 413 answer; other read errors
      // become a 400 carrying their message.
      auto part = r.body->NextPart();
      if (!part) {
        if (http::IsBodyTooLarge(part.error())) {
          return IntakeFeedbackResponseObject(ProblemAnswer(
              413, "feedback_too_large", "Feedback too large", "feedback payload is too large"));
        }
        return ProblemResponse{
            Problem{"validation_failed", part.error().Message(), 400, "Validation failed"}};
      }
      if (!*part) break;
      parts.push_back((*part)->name + "=" + (*part)->data);
      // The receipt's number is borrowed to add up the bytes of the parts' data.
      receipt.issue_number += static_cast<int64_t>((*part)->data.size());
    }
    return IntakeFeedbackResponseObject(IntakeFeedback200JSONResponse{receipt});
  }
  Pinger* ControlDatabase() override { return pinger; }

  std::shared_ptr<testing::GrowingFile> file;
  CreateTenantRequest created;
  // Atomic because operations run on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> create_calls{0};
  std::string seen_actor;
  std::vector<std::string> parts;
  Pinger* pinger = nullptr;
};

TEST(DispatchTest, WritersAnswerInTheirFourShapes) {
  TestOps ops;
  ApiServer s(ops);
  auto json = s.Call("GET", std::string("/v1/tenants/") + kTenantId);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_NE(json.body.find(R"("slug":"acme\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_EQ(json.body.back(), '\n');
  // The first newline found is also the last byte, so the record is one line ended by exactly one
  // newline.
  EXPECT_EQ(json.body.find('\n'), json.body.size() - 1);

  auto text = s.Call("GET", std::string("/v1/tenants/") + kTenantId + "/install");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("Content-Type"), "text/plain");
  // Text goes out unchanged: <c> is not escaped and no newline is added, unlike in the JSON answer
  // above.
  EXPECT_EQ(text.body, "[a]\nb = <c>");

  auto none = s.Call("DELETE", std::string("/v1/nodes/") + kTenantId);
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.HasHeader("Content-Type"));
  EXPECT_EQ(none.body, "");

  // A body sent to an operation without one is ignored.
  auto ack = s.Call("POST", "/v1/reconcile", {}, "{not json");
  EXPECT_EQ(ack.status, 202);
  EXPECT_EQ(ack.body, "{\"passId\":7,\"status\":\"queued\"}\n");
}

// The id ending in ff makes the stub return a 200 record with a date that cannot be encoded.
// Answering 500 is possible only while no status has been sent, so the record must be encoded in
// full before the head goes out.
TEST(DispatchTest, EncodingFailureIsA500NotASuccess) {
  TestOps ops;
  LogCapture log;
  ApiServer s(ops);
  auto r = s.Call("GET", "/v1/tenants/0190f5a2-7c3e-7a11-8b2c-0123456789ff");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  EXPECT_NE(r.body.find("\"code\":\"internal_error\""), std::string::npos);
  EXPECT_NE(log.All().find("outside of range [0,9999]"), std::string::npos);
}

TEST(DispatchTest, ErrorsBecomeProblemsWithTheDetailOnlyInTheLog) {
  TestOps ops;
  LogCapture log;
  ApiServer s(ops);
  auto r = s.Call("GET", std::string("/v1/nodes/") + kTenantId);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  // The problem's members come in alphabetical order, which lets the text on both sides of the
  // request id be compared exactly.
  const std::string prefix = R"x({"code":"internal_error","detail":"internal error (request )x";
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
  // The id is 36 characters long and unknown beforehand. The same id must head the log line
  // checked below, since it is the one link between the vague answer and the real cause.
  std::string id = r.body.substr(prefix.size(), 36);
  EXPECT_EQ(r.body.substr(prefix.size() + 36),
            R"x()","status":500,"title":"Internal server error","type":"about:blank"})x"
            "\n");
  EXPECT_EQ(r.body.find("connection refused"), std::string::npos);
  EXPECT_NE(log.All().find("request " + id +
                           ": probe node: dial tcp 10.0.0.9:22: connection refused <secret>"),
            std::string::npos)
      << log.All();

  // This id ends in 01 and gets the stub's finished problem. A not-found error shows its whole
  // wrapped message to the client, whereas the error without a kind above was hidden.
  auto nf = s.Call("GET", "/v1/nodes/0190f5a2-7c3e-7a11-8b2c-012345678901");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(
      nf.body,
      R"({"code":"not_found","detail":"get node: not found: node x","status":404,"title":"Not found","type":"about:blank"})"
      "\n");
}

TEST(DispatchTest, ProblemMappingOfEachErrorKind) {
  struct Case {
    Error err;
    int status;
    std::string code;
    std::string detail;  // empty: the internal-error detail
  };
  // 23505 is PostgreSQL's code for a unique violation. The case below expects a conflict with a
  // fixed detail, so the constraint name t_slug does not reach the client.
  Error dup = Error::Db("duplicate key value violates unique constraint \"t_slug\"", "23505");
  // The kind decides, not the wording: "slug must be unique" stays a validation failure. The kind
  // is also found beneath several wraps, and in a joined error not-found outranks conflict even
  // when the conflict comes first, while the detail keeps both messages on separate lines.
  const Case cases[] = {
      {Error::Of(ErrorKind::kNotFound, "tenant x").Wrap("get").Wrap("api"), 404, "not_found",
       "api: get: not found: tenant x"},
      {Error::Of(ErrorKind::kConflict, "busy"), 409, "conflict", "conflict: busy"},
      {Error::Of(ErrorKind::kValidation, "slug must be unique"), 400, "validation_failed",
       "validation failed: slug must be unique"},
      {Error::Of(ErrorKind::kForbidden), 403, "forbidden", "forbidden"},
      {Error::Join({Error::Of(ErrorKind::kConflict, "a"), Error::Of(ErrorKind::kNotFound, "b")}),
       404, "not_found", "conflict: a\nnot found: b"},
      {dup.Wrap("insert tenant"), 409, "conflict", "unique constraint violated"},
      {Error("connection refused"), 500, "internal_error", ""},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    Problem p = ProblemFromError(c.err);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.type, "about:blank");
    if (c.detail.empty()) {
      // A request id follows this text and cannot be known here, so the comparison stops at the
      // beginning.
      EXPECT_TRUE(p.detail->starts_with("internal error (request "));
    } else {
      EXPECT_EQ(p.detail, c.detail);
    }
  }
  // An error built from this text alone is recognised, also once wrapped. "No Rows" is not, and a
  // null pointer is allowed and gives false.
  Error norows("no rows in result set");
  EXPECT_TRUE(IsNoRows(&norows));
  Error wrapped = norows.Wrap("get tenant");
  EXPECT_TRUE(IsNoRows(&wrapped));
  Error upper("No Rows");
  EXPECT_FALSE(IsNoRows(&upper));
  EXPECT_FALSE(IsNoRows(nullptr));
}

TEST(DispatchTest, JsonBodiesAreDecodedBeforeTheOperation) {
  TestOps ops;
  ApiServer s(ops);
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // An empty body is an error of its own and does not count as an empty request. Type errors name
  // the target type and, inside an object, the member as well.
  const Case cases[] = {
      {"", 400, "can't decode JSON body: EOF"},
      {"[1]", 400, "can't decode JSON body: cannot decode array into CreateTenantRequest"},
      {R"({"slug":1})", 400,
       "can't decode JSON body: cannot decode number into CreateTenantRequest.slug of type string"},
      // Nesting that would exhaust the stack is refused at a fixed depth.
      {std::string(75'000, '['), 400, "can't decode JSON body: JSON nested deeper than 128 levels"},
      {R"({"slug":"x","extra":)" + std::string(129, '[') + std::string(129, ']') + "}", 400,
       "can't decode JSON body: JSON nested deeper than 128 levels"},
      // Stored text cannot hold NUL: refused, never cut short.
      {R"({"slug":"a\u0000b"})", 400,
       "can't decode JSON body: text holds a NUL character, which cannot be stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = s.Call("POST", "/v1/tenants", {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    // Code and detail are matched as one piece of text, which relies on the two being neighbours
    // in the answer.
    EXPECT_NE(r.body.find("\"code\":\"validation_failed\",\"detail\":\"" + c.detail + "\""),
              std::string::npos)
        << r.body;
  }
  // Every refused body above stopped at decoding, so the operation has not run once.
  EXPECT_EQ(ops.create_calls, 0);

  // Nesting up to the bound is fine.
  auto nested =
      s.Call("POST", "/v1/tenants", {},
             R"({"slug":"n","extra":)" + std::string(127, '[') + std::string(127, ']') + "}");
  // The outer object counts as a level: 1 + 127 arrays make exactly 128, the deepest allowed,
  // while the refused case above has 1 + 129 = 130. The unknown member "extra" is skipped, yet its
  // nesting still counts.
  EXPECT_EQ(nested.status, 201) << nested.body;

  // Member names match regardless of case, so SLUG fills slug. Decoding stops after the first JSON
  // value, so the second object is ignored rather than refused.
  auto ok = s.Call("POST", "/v1/tenants", {}, R"({"SLUG":"acme","displayName":"A"} {"x":1})");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ops.created.slug, "acme");
  // A literal null decodes to an empty request; the slug going from "acme" to "" shows that
  // nothing is left over from the previous call.
  auto null_body = s.Call("POST", "/v1/tenants", {}, "null");
  EXPECT_EQ(null_body.status, 201);
  EXPECT_EQ(ops.created.slug, "");

  // 1 MiB is the most a JSON body may hold.
  std::string big = R"({"slug":")" + std::string((1 << 20) - 11, 'a') + R"("})";
  // The text around the slug takes 9 + 2 = 11 bytes, the number subtracted above, so the body is
  // exactly 1048576 bytes.
  ASSERT_EQ(big.size(), size_t{1 << 20});
  EXPECT_EQ(s.Call("POST", "/v1/tenants", {}, big).status, 201);
  // One trailing space makes 1048577 bytes. The limit applies to the body as sent, not to the JSON
  // value inside it.
  auto over = s.Call("POST", "/v1/tenants", {}, big + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(over.body.find("\"code\":\"request_too_large\""), std::string::npos);
}

TEST(DispatchTest, TextParametersMustBeStorableText) {
  TestOps ops;
  ApiServer s(ops);
  // Three different faults: ff never occurs in UTF-8, c3 must be followed by a continuation byte
  // and 28 is not one, and 00 is valid UTF-8 but a NUL.
  for (const char* bad : {"%ff", "%c3%28", "a%00b"}) {
    SCOPED_TRACE(bad);
    auto r = s.Call("GET", std::string("/v1/tenants?state=") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Invalid format for parameter state"), std::string::npos) << r.body;
  }
  // c3 a9 is one well-formed two-byte character. TestOps does not implement this listing, so the
  // check is just that the parameter was not refused, not that the call succeeds.
  EXPECT_NE(s.Call("GET", "/v1/tenants?state=%c3%a9").status, 400);
}

TEST(DispatchTest, MiddlewaresWrapEveryOperationInOrderAndMayRefuse) {
  TestOps ops;
  std::vector<std::string> order;
  std::mutex mu;
  FrontDoorOptions opts;
  auto tracer = [&](std::string name) {
    // The name is copied because it is tracer's parameter and is gone once tracer returns. The
    // list and its mutex are held by reference, which works because they are declared before the
    // server.
    return [&, name](StrictHandlerFunc next, std::string_view op) -> StrictHandlerFunc {
      // The view is turned into a string of its own, because the handler returned below outlives
      // this call.
      std::string op_name(op);
      return [&, name, op_name, next](const RequestContext& ctx, http::ResponseWriter& w,
                                      http::Request& r, std::any req) -> Result<std::any> {
        {
          std::lock_guard lock(mu);
          order.push_back(name + ":" + op_name);
        }
        if (op_name == "DeleteNode") {
          // Returning without calling next ends the chain here: neither the middlewares further in
          // nor the operation run.
          return std::any(ProblemAnswer(401, "unauthorized", "Unauthorized", "no session"));
        }
        // The value travels in a derived context handed to next, so a middleware further in
        // replaces what one further out has set.
        return next(ctx.With(std::make_shared<const std::string>("who-" + name)), w, r,
                    std::move(req));
      };
    };
  };
  // The last entry wraps all those before it, so "outer" runs first. "inner" runs last before the
  // operation, which is why the actor seen is "who-inner".
  opts.middlewares = {tracer("inner"), tracer("outer")};
  ApiServer s(ops, std::move(opts));
  EXPECT_EQ(s.Call("GET", std::string("/v1/tenants/") + kTenantId).status, 200);
  EXPECT_EQ(order, (std::vector<std::string>{"outer:GetTenant", "inner:GetTenant"}));
  EXPECT_EQ(ops.seen_actor, "who-inner");

  auto refused = s.Call("DELETE", std::string("/v1/nodes/") + kTenantId);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Content-Type"), "application/problem+json");
  // A malformed body is refused before any middleware runs.
  order.clear();
  EXPECT_EQ(s.Call("POST", "/v1/tenants", {}, "{").status, 400);
  EXPECT_TRUE(order.empty());
}

TEST(DispatchTest, UnexpectedAnswersAndEmptyAnswers) {
  TestOps ops;
  LogCapture log;
  FrontDoorOptions opts;
  // Returning next itself leaves an operation as it was. For TriggerReconcile the chain is
  // replaced by a handler that answers with an int, a type no response writer accepts.
  opts.middlewares = {[](StrictHandlerFunc next, std::string_view op) -> StrictHandlerFunc {
    if (op != "TriggerReconcile") return next;
    return [](const RequestContext&, http::ResponseWriter&, http::Request&,
              std::any) -> Result<std::any> { return std::any(42); };
  }};
  ApiServer s(ops, std::move(opts));
  auto odd = s.Call("POST", "/v1/reconcile");
  EXPECT_EQ(odd.status, 500);
  // The log must name the type that was found, since the client just gets a 500.
  EXPECT_NE(log.All().find("unexpected response type: int"), std::string::npos) << log.All();

  // An operation that answers nothing gets the server's empty 200.
  class Silent : public Operations {
    Result<ListNodesResponseObject> ListNodes(const RequestContext&,
                                              ListNodesRequestObject) override {
      // A default-constructed response object holds no answer, as opposed to an error or a
      // problem.
      return ListNodesResponseObject();
    }
  } silent;
  ApiServer quiet(silent);
  auto empty = quiet.Call("GET", "/v1/nodes");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

// An operation no middleware wraps is called with its typed request and
// answer; one that is wrapped goes through the untyped chain. Both must
// answer byte for byte alike.
TEST(DispatchTest, WrappedAndUnwrappedOperationsAnswerAlike) {
  class Ops : public TestOps {
    Result<ListNodesResponseObject> ListNodes(const RequestContext&,
                                              ListNodesRequestObject) override {
      return ListNodesResponseObject();  // nothing: the server's empty 200
    }
  } ops;
  FrontDoorOptions wrapping;
  std::atomic<int> wrapped_calls{0};
  // Passes everything through unchanged apart from counting. Its presence alone moves every
  // operation onto the untyped chain. next is captured by copy because the parameter ends with
  // this call.
  wrapping.middlewares = {[&](StrictHandlerFunc next, std::string_view) -> StrictHandlerFunc {
    return [&, next](const RequestContext& ctx, http::ResponseWriter& w, http::Request& r,
                     std::any req) {
      ++wrapped_calls;
      return next(ctx, w, r, std::move(req));
    };
  }};
  // Both servers share the same operations object, so a difference between two answers can come
  // only from the path taken through the dispatch.
  ApiServer plain(ops);
  ApiServer wrapped(ops, std::move(wrapping));
  const std::string tenant = std::string("/v1/tenants/") + kTenantId;
  const std::pair<std::string, std::string> calls[] = {
      {"GET", tenant},                                            // JSON record
      {"HEAD", tenant},                                           // the same, bodiless
      {"GET", tenant + "/install"},                               // text
      {"DELETE", std::string("/v1/nodes/") + kTenantId},          // no content
      {"GET", "/v1/nodes/0190f5a2-7c3e-7a11-8b2c-012345678901"},  // the operation's problem
      {"GET", "/v1/nodes"},                                       // nothing
      {"GET", "/v1/images"},                                      // the default 501
      {"GET", "/livez"},
  };
  // The clock may tick between the two calls, so the Date header is dropped before the headers are
  // compared.
  auto without_date = [](RawResponse r) {
    std::erase_if(r.headers, [](const auto& h) { return h.first == "Date"; });
    return r;
  };
  for (const auto& [method, target] : calls) {
    SCOPED_TRACE(method + " " + target);
    int before = wrapped_calls;
    auto a = without_date(plain.Call(method, target));
    auto b = without_date(wrapped.Call(method, target));
    // Exactly one more call shows that the second server went through the middleware, also for the
    // probe and the unimplemented operation, and that the first did not.
    EXPECT_EQ(wrapped_calls, before + 1);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.body, b.body);
  }
}

TEST(DispatchTest, ArchiveIsSentFromItsFileUnderItsLengthAndVisiblyCutWhenItFails) {
  TestOps ops;
  ApiServer s(ops);
  std::string target = std::string("/v1/self/backups/") + kTenantId + "/archive";
  std::vector<std::string> token = {"X-Vyr-Control-Token: t"};

  ops.file = std::make_shared<testing::GrowingFile>(100002);
  ASSERT_TRUE(ops.file->Ok());
  // The file is complete before the request, so the whole body is available at once.
  ops.file->Fill(ops.file->length());
  auto whole = s.Call("GET", target, token);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/zip");
  EXPECT_EQ(whole.Header("Content-Length"), "100002");
  EXPECT_TRUE(whole.complete);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 100002 bytes.
  EXPECT_TRUE(whole.body == ops.file->Whole());

  // A file that fails once part of it is out: the answer stops short of
  // its declared length and the connection ends.
  ops.file = std::make_shared<testing::GrowingFile>(200000);
  ASSERT_TRUE(ops.file->Ok());
  // A quarter of the declared 200000 bytes is there before the failure, so the answer can begin as
  // a normal 200.
  ops.file->Fill(50000);
  ops.file->Fail();
  // The test holds this connection itself so that it can check afterwards that the server closed
  // it.
  RawConnection c(s.Address());
  ASSERT_TRUE(c.Send(MakeRequest("GET", target, token)));
  RawResponse cut;
  ASSERT_TRUE(c.ReadResponse(&cut));
  EXPECT_EQ(cut.status, 200);
  // The head is out before the failure, so the status can no longer change. The client learns of
  // the cut from the shortfall: 200000 bytes declared, at most 50000 received, and no chunked
  // ending that could look complete.
  EXPECT_EQ(cut.Header("Content-Length"), "200000");
  EXPECT_FALSE(cut.chunked);
  EXPECT_FALSE(cut.complete);
  // An upper bound, because the failure may be noticed before all the filled bytes have been sent.
  EXPECT_LE(cut.body.size(), 50000u);
  EXPECT_TRUE(c.PeerClosed());
}

TEST(DispatchTest, MultipartFeedbackBehindItsBodyLimit) {
  TestOps ops;
  ApiServer s(ops);
  std::vector<std::string> token = {"X-Vyr-Feedback-Token: f"};
  auto no_type = s.Call("POST", "/v1/feedback/intake", token, "x");
  EXPECT_EQ(no_type.status, 400);
  EXPECT_NE(no_type.body.find(
                "can't decode multipart body: request Content-Type isn't multipart/form-data"),
            std::string::npos);
  auto json =
      s.Call("POST", "/v1/feedback/intake", {token[0], "Content-Type: application/json"}, "{}");
  EXPECT_NE(json.body.find("request Content-Type isn't multipart/form-data"), std::string::npos);
  auto no_boundary =
      s.Call("POST", "/v1/feedback/intake", {token[0], "Content-Type: multipart/form-data"}, "x");
  EXPECT_NE(no_boundary.body.find(
                "can't decode multipart body: no multipart boundary param in Content-Type"),
            std::string::npos);

  // Builds a form with a fixed message and a screenshot of the given size; everything but the
  // screenshot's data has a constant length.
  auto form = [](size_t size) {
    return "--XB\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhello\r\n"
           "--XB\r\nContent-Disposition: form-data; name=\"screenshot\"; "
           "filename=\"s.png\"\r\n\r\n" +
           std::string(size, 'p') + "\r\n--XB--\r\n";
  };
  // multipart/mixed is accepted as well, provided it names a boundary.
  std::vector<std::string> headers = {token[0], "Content-Type: multipart/mixed; boundary=XB"};
  std::string exact = form(0);
  // The empty form measures the framing, and the screenshot takes up the rest. The limit covers
  // the whole body with its boundaries and part headers, so this form sits exactly on it and must
  // pass.
  exact = form(kFeedbackBodyLimit - exact.size());
  ASSERT_EQ(exact.size(), kFeedbackBodyLimit);
  auto ok = s.Call("POST", "/v1/feedback/intake", headers, exact);
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(ops.parts.size(), 2u);
  EXPECT_EQ(ops.parts[0], "message=hello");

  // However the path is spelled, the limit holds.
  for (std::string path :
       {"/v1/feedback/intake", "/v1/feedback/%69ntake", "/v1/%66eedback/intake"}) {
    // %69 is "i" and %66 is "f", so all three spellings name the same route. The form sent below
    // is 100 bytes over the limit each time.
    SCOPED_TRACE(path);
    RawConnection c(s.Address());
    ASSERT_TRUE(c.Send(
        MakeRequest("POST", path, headers, form(kFeedbackBodyLimit - form(0).size() + 100))));
    RawResponse big;
    ASSERT_TRUE(c.ReadResponse(&big));
    EXPECT_EQ(big.status, 413);
    EXPECT_NE(big.body.find("\"code\":\"feedback_too_large\""), std::string::npos);
    // The refusal also ends the connection, so no later request can follow on it.
    EXPECT_EQ(big.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
}

class FakePinger : public Pinger {
 public:
  Status Ping(const Context&) override {
    if (down) return Fail("dial tcp 127.0.0.1:5432: connect: connection refused");
    return {};
  }
  // Atomic because the test flips it while the server's threads may be pinging.
  std::atomic<bool> down{false};
};

TEST(ProbeTest, ReadinessFollowsTheDatabaseWhileLivenessDoesNot) {
  TestOps ops;
  FakePinger db;
  ops.pinger = &db;
  LogCapture log;
  ApiServer s(ops);
  // Up, down, then up again: the third round shows that readiness recovers by itself and that the
  // failure is not remembered.
  for (bool down : {false, true, false}) {
    SCOPED_TRACE(down ? "down" : "up");
    db.down = down;
    // Liveness is checked in every round, so a lost database must not make the process look dead.
    auto live = s.Call("GET", "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
    for (const char* probe : {"/healthz", "/readyz"}) {
      auto r = s.Call("GET", probe);
      if (down) {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
        // The address and the cause stay out of the probe's answer; they are looked for in the log
        // at the end.
        EXPECT_EQ(r.body.find("connection refused"), std::string::npos);
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
      }
    }
  }
  EXPECT_NE(
      log.All().find("ping control database: dial tcp 127.0.0.1:5432: connect: connection refused"),
      std::string::npos);
}

}  // namespace
}  // namespace steerd::api
