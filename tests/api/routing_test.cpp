// Routing, binding and the front door, driven over loopback. Every
// operation's default answer is 501 naming the operation, which tells which
// route a request reached.

#include <gtest/gtest.h>

#include "api/router.h"
#include "api/routes.h"
#include "support/api/api_server.h"

namespace steerd::api {
namespace {

using steerd::testing::ApiServer;

// Kept in lower case with hyphens because the binding tests compare a parsed identifier's
// ToString() with this exact text.
constexpr const char* kId = "0190f5a2-7c3e-7a11-8b2c-0123456789ab";

// Builds the part of the 501 body that names an operation. The space after the name ends it, so
// Reached("GetNode") does not match an answer from GetNodeAccessKey.
std::string Reached(std::string_view op) {
  return std::string("\"detail\":\"") + std::string(op) +
         " is not configured on this control plane\"";
}

// One request and its expected answer. An empty body_has matches any body, because searching for
// an empty string succeeds at position 0. allow and location are compared exactly, so a row that
// leaves them out requires those headers to read as empty.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body_has;  // substring of the body
  std::string allow = "";
  std::string location = "";
};

// Rows share paths on purpose. GET on /v1/nodes/ssh-key reaches the fixed route rather than the
// one for a node, while DELETE on the same path falls to the node route and fails because
// "ssh-key" has 7 characters and is no UUID.
TEST(RoutingTest, RoutesByMethodAndPath) {
  Operations ops;
  ApiServer s(ops);
  std::string id = kId;
  // Unclean paths are redirected with their query kept: /v1//tenants?limit=5 goes to
  // /v1/tenants?limit=5. A trailing slash matters, so /v1/tenants/ is not found although
  // /v1/tenants is a route. An unknown query parameter, or a state value such as "anything", still
  // reaches the operation.
  const RouteCase cases[] = {
      {"GET", "/v1/nodes/ssh-key", 501, Reached("GetNodeAccessKey")},
      {"GET", "/v1/nodes/" + id, 501, Reached("GetNode")},
      {"DELETE", "/v1/nodes/ssh-key", 400,
       "Invalid format for parameter nodeId: error unmarshaling 'ssh-key' text as UUID: invalid "
       "UUID length: 7\n"},
      {"DELETE", "/v1/tenants", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/v1/self/backups/archive", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/v1/tenants/", 404, "404 page not found\n"},
      {"GET", "/v1/tenants/" + id + "/other", 404, "404 page not found\n"},
      {"GET", "/v1/nothing-here", 404, "404 page not found\n"},
      {"GET", "/v1//tenants?limit=5", 301, "Moved Permanently", "", "/v1/tenants?limit=5"},
      {"GET", "/v1/tenants/./x/../" + id, 301, "", "", "/v1/tenants/" + id},
      {"GET", "/v1", 301, "", "", "/v1/"},
      {"GET", "/v1/auth", 301, "", "", "/v1/auth/"},
      {"GET", "/v1/auth/login", 404, "404 page not found\n"},
      {"GET", "/console/page", 404, "404 page not found\n"},
      {"GET", "/v1/audit?limit=5&other=1", 501, Reached("ListAudit")},
      {"GET", "/v1/tenants?state=anything", 501, Reached("ListTenants")},
      {"POST", "/v1/tenants/" + id + "/mail", 501, Reached("AllocateTenantMail")},
      {"PATCH", "/v1/tenants/" + id + "/mail", 501, Reached("UpdateTenantMail")},
      {"GET", "/v1/tenants/" + id + "/mail", 501, Reached("GetTenantMail")},
      {"POST", "/v1/reconcile", 501, Reached("TriggerReconcile")},
      {"GET", "/v1/reconcile/42", 501, Reached("GetReconcilePass")},
      {"GET", "/v1/deployments/node%20a/vyr-x%40y.service/logs", 501, Reached("GetDeploymentLogs")},
      {"GET", "/livez", 200, "{\"status\":\"ok\"}\n"},
      // Rendering the install file has an effect, so HEAD does not run it.
      {"HEAD", "/v1/tenants/" + id + "/install", 405, "", "GET"},
      {"HEAD", "/v1/tenants/" + id + "/deployment", 501, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::string> headers;
    std::string body;
    // An empty JSON object keeps the POST and PATCH rows about routing, not about what a body
    // holds.
    if (c.method == "POST" || c.method == "PATCH") body = "{}";
    auto r = s.Call(c.method, c.target, headers, body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    // The whole header is compared, so the order of the methods counts: "GET, HEAD, POST" and not
    // another arrangement.
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.Header("Location"), c.location);
    // Refusals made before an operation runs are plain text, unlike the problem JSON that the
    // operations' own 501 answers carry.
    if (c.status == 404 || c.status == 405 || c.status == 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 501) {
      EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
      // A HEAD answer has no body to search, but its Content-Type must still be that of the GET
      // answer.
      if (c.method != "HEAD") {
        EXPECT_NE(r.body.find("\"code\":\"not_configured\""), std::string::npos);
      }
    }
  }
}

// A trailing slash survives cleaning, so "/a/b//" gives "/a/b/", but a final dot leaves none, so
// "/a/." gives "/a". Going above the root stops there, and a missing leading slash is added. Names
// that merely contain dots, such as "..." or "..b", are ordinary segments and stay.
TEST(RoutingTest, CleanPathKeepsOnlyCleanPathsAsTheyAre) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"/a/b/c", "/a/b/c"},
      {"/.a/..b/", "/.a/..b/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/b//", "/a/b/"},
      {"/./a", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/a/b/../c", "/a/c"},
      {"/a/...", "/a/..."},
  };
  for (const auto& [path, clean] : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(CleanPath(path), clean);
  }
}

// Status and headers are those of the GET answer and only the body is dropped.
TEST(RoutingTest, HeadOnGetRoutesRunsTheOperationWithoutBody) {
  Operations ops;
  ApiServer s(ops);
  auto r = s.Call("HEAD", "/v1/tenants");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
  auto live = s.Call("HEAD", "/livez");
  EXPECT_EQ(live.status, 200);
  // The length of the body GET would send: 15 characters of {"status":"ok"} and a line feed.
  EXPECT_EQ(live.Header("Content-Length"), "16");
}

// Walks the route table itself, so a new route is checked without being listed here. A route with
// a new placeholder needs its own replace call below, or the braces are sent as they are.
TEST(RoutingTest, EveryTableRouteIsReachable) {
  Operations ops;
  ApiServer s(ops);
  for (const auto& route : RouteTable()) {
    SCOPED_TRACE(route.operation);
    std::string target(route.path);
    // Edits target in place, first occurrence only, and does nothing when the placeholder is
    // absent. That lets the calls below run for each route.
    auto replace = [&](std::string_view wild, std::string_view value) {
      if (auto at = target.find(wild); at != std::string::npos)
        target.replace(at, wild.size(), value);
    };
    replace("{tenantId}", kId);
    replace("{nodeId}", kId);
    replace("{backupId}", kId);
    replace("{passId}", "7");
    replace("{node}", "steerd");
    replace("{unit}", "vyr-tenant-a@x.service");
    // Sent with each request, whether or not the route reads them, so that a required header does
    // not stop a route at 400. JSON routes get the multipart type too and must still reach their
    // operation.
    std::vector<std::string> headers = {"X-Vyr-Control-Token: t", "X-Vyr-Feedback-Token: f",
                                        "Content-Type: multipart/form-data; boundary=b"};
    // Without the slug the deployment route would answer 400 during binding and never reach its
    // operation.
    if (route.operation == "DeleteTenantDeployment" || route.operation == "ReseedTenant") {
      target += "?confirmSlug=acme";
    }
    auto r = s.Call(route.method, target, headers, route.body == BodyKind::kJson ? "{}" : "");
    // These three routes do not end in the default 501, so they are told apart before the general
    // check.
    if (route.operation == "GetLive") {
      EXPECT_EQ(r.status, 200);
    } else if (route.operation == "GetHealth" || route.operation == "GetReady") {
      EXPECT_EQ(r.status, 500);  // no database is wired
    } else {
      EXPECT_EQ(r.status, 501) << r.body;
      EXPECT_NE(r.body.find(Reached(route.operation)), std::string::npos) << r.body;
    }
  }
}

struct BindCase {
  std::string target;
  std::vector<std::string> headers;
  std::string text;  // the whole 400 body without its line feed
};

// The operations here are the defaults, which would answer 501. A 400 therefore shows that binding
// stopped the request before its operation ran.
TEST(BindingTest, RefusesBadParametersInPlainText) {
  Operations ops;
  ApiServer s(ops);
  std::string id = kId;
  std::string logs = "/v1/deployments/n/u/logs";
  std::string tok = "X-Vyr-Control-Token: t";
  // The numbers sit just outside their types: 4294967296 is 2^32, too large for int32, and
  // 9223372036854775808 is one more than the largest signed 64-bit value. The UUID ending in "x"
  // has the right length, so it fails on format, while "abc" fails on length. An empty confirmSlug
  // counts as missing, but an empty limit is a value that does not parse.
  const BindCase cases[] = {
      {"/v1/tenants?limit=",
       {},
       "Invalid format for parameter limit: error binding string parameter: parsing \"\": invalid "
       "syntax"},
      {"/v1/tenants?limit=1&limit=2",
       {},
       "Invalid format for parameter limit: multiple values for single value parameter 'limit'"},
      {logs + "?lines=4294967296",
       {},
       "Invalid format for parameter lines: error binding string parameter: value '4294967296' "
       "overflows destination of type: int32"},
      {"/v1/reconcile/12abc",
       {},
       "Invalid format for parameter passId: error binding string parameter: parsing \"12abc\": "
       "invalid syntax"},
      {"/v1/reconcile/9223372036854775808",
       {},
       "Invalid format for parameter passId: error binding string parameter: parsing "
       "\"9223372036854775808\": value out of range"},
      {"/v1/tenants/abc",
       {},
       "Invalid format for parameter tenantId: error unmarshaling 'abc' text as UUID: invalid UUID "
       "length: 3"},
      {"/v1/tenants/urn:guid:0190f5a2-7c3e-7a11-8b2c-0123456789ab",
       {},
       "Invalid format for parameter tenantId: error unmarshaling "
       "'urn:guid:0190f5a2-7c3e-7a11-8b2c-0123456789ab' text as UUID: invalid urn prefix: "
       "\"urn:guid:\""},
      {"/v1/tenants/0190f5a2-7c3e-7a11-8b2c-0123456789ax",
       {},
       "Invalid format for parameter tenantId: error unmarshaling "
       "'0190f5a2-7c3e-7a11-8b2c-0123456789ax' text as UUID: invalid UUID format"},
      // Decoded once: an encoded slash or a dot segment is no identifier.
      {"/v1/tenants/abc%2Fdef",
       {},
       "Invalid format for parameter tenantId: path value \"abc/def\" is not a single path "
       "segment"},
      {"/v1/deployments/%2E%2E/u/restart",
       {},
       "Invalid format for parameter node: path value \"..\" is not a single path segment"},
      {"/v1/self/backups", {}, "Header parameter X-Vyr-Control-Token is required, but not found"},
      {"/v1/self/backups", {tok, tok}, "Expected one value for X-Vyr-Control-Token, got 2"},
      {"/v1/self/backups",
       {"X-Vyr-Control-Token:"},
       "Invalid format for parameter X-Vyr-Control-Token: parameter 'X-Vyr-Control-Token' is "
       "empty, can't bind its value"},
      {"/v1/tenants/" + id + "/deployment",
       {},
       "Query argument confirmSlug is required, but not found"},
      {"/v1/tenants/" + id + "/deployment?confirmSlug=",
       {},
       "Query argument confirmSlug is required, but not found"},
      {"/v1/tenants/" + id + "/deployment?confirmSlug=a&confirmSlug=b",
       {},
       "Invalid format for parameter confirmSlug: multiple values for single value parameter "
       "'confirmSlug'"},
      // The path is bound before the headers.
      {"/v1/self/snapshot-instances/bad",
       {},
       "Invalid format for parameter tenantId: error unmarshaling 'bad' text as UUID: invalid UUID "
       "length: 3"},
      {"/v1/self/snapshot-instances/" + id,
       {tok, "X-Vyr-Actor: a", "X-Vyr-Actor: b"},
       "Expected one value for X-Vyr-Actor, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The method is derived from the target, since rows do not carry one. "/deployment" is also
    // the start of "/deployments", so the second search keeps the log rows on GET. A new row that
    // needs another method must match one of these conditions or add its own.
    std::string method = c.target.find("/deployment") != std::string::npos &&
                                 c.target.find("/deployments") == std::string::npos
                             ? "DELETE"
                             : "GET";
    if (c.target.find("restart") != std::string::npos) method = "POST";
    if (c.target.starts_with("/v1/self/snapshot-instances/")) method = "DELETE";
    auto r = s.Call(method, c.target, c.headers);
    EXPECT_EQ(r.status, 400);
    // The whole body is compared, so extra text around the message fails the case.
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Records what the operations received, to check binding that succeeds.
class Recorder : public Operations {
 public:
  // Each override stores its request and returns an empty response object, which the server
  // answers with 200. The test can then check the bound values apart from any result.
  Result<GetTenantResponseObject> GetTenant(const RequestContext&,
                                            GetTenantRequestObject r) override {
    tenant = r.tenant_id;
    return GetTenantResponseObject();
  }
  Result<GetDeploymentLogsResponseObject> GetDeploymentLogs(
      const RequestContext&, GetDeploymentLogsRequestObject r) override {
    logs = r;
    return GetDeploymentLogsResponseObject();
  }
  Result<ListAuditResponseObject> ListAudit(const RequestContext&,
                                            ListAuditRequestObject r) override {
    audit = r.params;
    return ListAuditResponseObject();
  }
  Result<CreateSelfSnapshotInstanceResponseObject> CreateSelfSnapshotInstance(
      const RequestContext&, CreateSelfSnapshotInstanceRequestObject r) override {
    snapshot = r;
    return CreateSelfSnapshotInstanceResponseObject();
  }
  // Each field holds the values of the latest call to its operation; another call overwrites them.
  Uuid tenant;
  GetDeploymentLogsRequestObject logs;
  ListAuditParams audit;
  CreateSelfSnapshotInstanceRequestObject snapshot;
};

TEST(BindingTest, BindsValuesAsSent) {
  Recorder ops;
  ApiServer s(ops);
  // Upper case, no hyphens, encoded braces and a URN prefix in mixed case are all accepted, and
  // all print as kId.
  for (std::string form :
       {"0190F5A2-7C3E-7A11-8B2C-0123456789AB", "0190f5a27c3e7a118b2c0123456789ab",
        "%7B0190f5a2-7c3e-7a11-8b2c-0123456789ab%7D",
        "URN:uuid:0190f5a2-7c3e-7a11-8b2c-0123456789ab"}) {
    SCOPED_TRACE(form);
    // Cleared so that a request that never reached the operation cannot pass on the value left by
    // the previous form.
    ops.tenant = Uuid{};
    auto r = s.Call("GET", "/v1/tenants/" + form);
    EXPECT_EQ(r.status, 200);  // the operation returned nothing
    EXPECT_EQ(ops.tenant.ToString(), kId);
  }
  // Path values are decoded exactly once; query values with "+" as space.
  EXPECT_EQ(s.Call("GET", "/v1/deployments/a%2520b/50%25/logs?lines=-5&since=1+hour").status, 200);
  // The sent a%2520b becomes a%20b and stays so; a second decoding would give "a b".
  EXPECT_EQ(ops.logs.node, "a%20b");
  EXPECT_EQ(ops.logs.unit, "50%");
  // Binding checks that the value fits its type, not that it makes sense, so a negative count gets
  // through.
  EXPECT_EQ(ops.logs.params.lines, -5);
  EXPECT_EQ(ops.logs.params.since, "1 hour");

  EXPECT_EQ(s.Call("GET", "/v1/audit?targetType=&offset=%2B3").status, 200);
  // An absent parameter stays without a value instead of becoming zero.
  EXPECT_FALSE(ops.audit.limit.has_value());
  // %2B3 decodes to "+3", and the sign is accepted. A bare "+" would have arrived as a space.
  EXPECT_EQ(ops.audit.offset, 3);
  // Present but empty is kept as an empty string, distinct from the absent target_id below.
  EXPECT_EQ(ops.audit.target_type, "");
  EXPECT_FALSE(ops.audit.target_id.has_value());

  EXPECT_EQ(
      s.Call("POST", std::string("/v1/self/backups/") + kId + "/snapshot-instance?purpose=other",
             {"x-vyr-control-token: tok", "X-Vyr-Actor:"})
          .status,
      200);
  // The header name was sent in lower case and still binds. The actor header may be empty, whereas
  // an empty control token is refused with 400.
  EXPECT_EQ(ops.snapshot.params.purpose, "other");
  EXPECT_EQ(ops.snapshot.params.x_vyr_control_token, "tok");
  EXPECT_EQ(ops.snapshot.params.x_vyr_actor, "");
}

}  // namespace
}  // namespace steerd::api
