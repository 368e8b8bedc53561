// An operator's walk through the tenant operations over loopback HTTP, signed
// in at the fake identity provider, on a throwaway control database, ending
// with a reconcile pass followed to its end; and a viewer refused every
// operator operation.

#include <gtest/gtest.h>

#include <thread>

#include "core/id.h"
#include "fixture.h"
#include "jobs/runtime.h"
#include "support/api/browser.h"

namespace steerd::handlers::testing {
namespace {

using Json = nlohmann::json;
using steerd::testing::Browser;

// Builds a server and a reconciler over the same pool for each test, but starts no job runtime.
// Passes queued through the API therefore stay queued until a test opens a runtime itself. Members
// are destroyed in reverse order, so steerd_ goes before the provider_ and server_ it was built
// from.
class WalkTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone. Without this check
    // the lines below would go on to use a pool that may not have been set up.
    if (HasFatalFailure()) return;
    reconcile::Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "registry.example.test/vyr/vyrd:stable";
    reconciler_ =
        reconcile::Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    reconciler_->WithEdge(fakes_.edge).WithTenantDB(fakes_.dbmgr).WithOpenAI(fakes_.openai);

    Settings settings;
    // The reconciler and the server are configured separately, so the base host is given to both
    // and the two values have to agree.
    settings.BaseHost = "example.test";
    settings.BrokerEnabled = true;
    settings.DefaultBrokerProviders = {"microsoft", "google"};
    settings.ImageRepository = "registry.example.test/vyr/vyrd";
    settings.PreviewTagPrefix = "pr-";
    settings.DeploymentEnvironment = "staging";
    settings.MCPPublicURL = "https://mcp.example.test/mcp";
    settings.MCPDesiredImage = "registry.example.test/vyr/mcp:1";
    // Lies directly under BaseHost, so a tenant with the slug "control" would claim this very host
    // name. The creation refusals below depend on this entry.
    settings.PlatformHostNames = {"control.example.test"};
    Hooks hooks;
    UseReconciler(hooks, reconciler_);
    hooks.SelfHost = std::make_shared<FakeInstaller>();
    // A fixed tag list replaces a registry lookup. The tags cover a version, a preview whose
    // branch exists by the time images are listed, a preview with no branch, and the stable
    // release tag.
    hooks.ListImageTags = [](const Context&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"1.4.0", "pr-feature-login", "pr-gone", "stable"};
    };
    server_ = std::make_unique<Server>(pool_, Q(), settings, hooks);
    steerd_ = std::make_unique<Steerd>(*server_, provider_);
  }

  // Signs alice in with a browser and hands her session over as a bearer
  // token, the way the command-line tool carries it.
  Caller SignInOperator() {
    Browser b;
    auto landed = b.Get(steerd_->Base() + "/v1/auth/login");
    // These are EXPECT checks because gtest's ASSERT macros cannot be used in a function that
    // returns a value. If sign-in fails, the caller gets an empty token and the requests that
    // follow fail as well.
    EXPECT_TRUE(landed) << landed.error().Message();
    auto session = b.Cookie("steerd_session");
    EXPECT_TRUE(session.has_value());
    return Caller(steerd_->Base(), session.value_or(""));
  }

  reconcile::testing::Fakes fakes_;
  std::shared_ptr<reconcile::Reconciler> reconciler_;
  std::unique_ptr<Server> server_;
  FakeOidcProvider provider_;
  std::unique_ptr<Steerd> steerd_;
};

// Checks a refusal by status, content type, code and part of the detail. The detail is matched as
// a substring, so a caller can stop before a generated id, as with "not found: tenant ". Reading
// with value() and a default turns a missing key into a failed expectation, but the body must
// still be a JSON object.
void ExpectProblem(const Caller::Answer& a, int status, const std::string& code,
                   const std::string& detail_part) {
  EXPECT_EQ(a.status, status) << a.text;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(a.body.value("code", ""), code) << a.text;
  EXPECT_NE(a.body.value("detail", "").find(detail_part), std::string::npos) << a.text;
}

// One long sequence on a shared database, in which later steps rely on rows left by earlier ones.
// Adding a successful change to the first tenant before its audit trail is compared means
// extending that expected list too.
TEST_F(WalkTest, OperatorWalksATenantThroughItsLife) {
  Caller op = SignInOperator();

  // Creation: the row, its audit, its broker sign-in settings and a pass.
  auto created =
      op.Post("/v1/tenants",
              R"({"slug":"acme","displayName":"Acme","signupAdminEmail":" Admin@Acme.Example "})");
  // Stops here on failure, since the id read next is used by nearly every later request and
  // converting a missing one to a string would throw.
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string id = created.body["id"];
  EXPECT_EQ(created.body["slug"], "acme");
  EXPECT_EQ(created.body["state"], "provisioning");
  EXPECT_EQ(created.body["hostingKind"], "hosted");
  EXPECT_TRUE(created.body["branch"].is_null());
  EXPECT_TRUE(created.body["tunnelIp"].is_null());
  EXPECT_EQ(AuditActions(id), (std::vector<std::string>{"tenant.create"}));
  EXPECT_GE(Count("SELECT count(*) FROM job WHERE kind = 'reconcile'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_auth WHERE tenant_id = '" + id +
                  "' AND mode = 'broker' AND audience = '" + id +
                  "' AND signup_admin_email = 'admin@acme.example'"
                  " AND providers = '[\"microsoft\",\"google\"]'"),
            1);

  ExpectProblem(
      op.Post("/v1/tenants", R"({"slug":"acme","displayName":"","signupAdminEmail":"a@b.c"})"), 409,
      "conflict", "slug \"acme\" already in use");
  ExpectProblem(
      op.Post("/v1/tenants", R"({"slug":"auth","displayName":"","signupAdminEmail":"a@b.c"})"), 400,
      "validation_failed", "slug is a reserved platform hostname");
  // Not a reserved label, but the control host the configuration names.
  ExpectProblem(
      op.Post("/v1/tenants", R"({"slug":"control","displayName":"","signupAdminEmail":"a@b.c"})"),
      400, "validation_failed", "slug is a reserved platform hostname");
  // "-x" has an allowed length of two, so it is the leading dash that gets it refused.
  ExpectProblem(
      op.Post("/v1/tenants", R"({"slug":"-x","displayName":"","signupAdminEmail":"a@b.c"})"), 400,
      "validation_failed", "slug must be 2-63 lowercase alphanumerics");
  // An address with a display name is refused rather than reduced to the part in brackets.
  ExpectProblem(
      op.Post("/v1/tenants", R"({"slug":"bee","displayName":"","signupAdminEmail":"Bee <b@b.c>"})"),
      400, "validation_failed", "signupAdminEmail must be a bare email address");
  ExpectProblem(
      op.Post("/v1/tenants",
              R"({"slug":"bee","displayName":"","signupAdminEmail":"b@b.c","hostingKind":"vm"})"),
      400, "validation_failed", "unknown hostingKind \"vm\"");

  // Reading and listing.
  auto listed = op.Get("/v1/tenants");
  ASSERT_EQ(listed.status, 200) << listed.text;
  // A total of 1 also shows that none of the refused creations above left a tenant behind.
  EXPECT_EQ(listed.body["total"], 1);
  ASSERT_EQ(listed.body["items"].size(), 1u);
  EXPECT_EQ(listed.body["items"][0]["id"], id);
  // An unknown state in the filter matches nothing and gives an empty list, not an error.
  EXPECT_EQ(op.Get("/v1/tenants?state=nonsense").body["items"].size(), 0u);
  EXPECT_EQ(op.Get("/v1/tenants/" + id).body["displayName"], "Acme");
  ExpectProblem(op.Get("/v1/tenants/" + NewID()), 404, "not_found", "not found: tenant ");
  auto routes = op.Get("/v1/tenants/" + id + "/routes");
  EXPECT_EQ(routes.status, 200);
  EXPECT_EQ(routes.body["items"], Json::array());

  auto updated = op.Call("PATCH", "/v1/tenants/" + id, R"({"displayName":"Acme Inc"})");
  ASSERT_EQ(updated.status, 200) << updated.text;
  EXPECT_EQ(updated.body["displayName"], "Acme Inc");
  // An empty hostingKind counts as a value and is refused, unlike the empty status in the mail
  // update further down, which leaves the stored one alone.
  ExpectProblem(op.Call("PATCH", "/v1/tenants/" + id, R"({"hostingKind":""})"), 400,
                "validation_failed", "unknown hostingKind \"\"");

  // The state machine: a provisioning tenant cannot be suspended; once the
  // pass has made it active it moves as operators ask.
  ExpectProblem(op.Post("/v1/tenants/" + id + "/suspend"), 409, "conflict",
                "cannot move tenant from provisioning to suspended");
  // Set by hand because no worker is running yet, so the queued pass cannot move the tenant out of
  // provisioning.
  Exec("UPDATE tenant SET state = 'active' WHERE id = '" + id + "'");
  EXPECT_EQ(op.Post("/v1/tenants/" + id + "/suspend").body["state"], "suspended");
  // Asking for the state the tenant is already in is a conflict, not a silent success.
  ExpectProblem(op.Post("/v1/tenants/" + id + "/suspend"), 409, "conflict",
                "cannot move tenant from suspended to suspended");
  EXPECT_EQ(op.Post("/v1/tenants/" + id + "/reactivate").body["state"], "active");
  ExpectProblem(op.Post("/v1/tenants/" + id + "/reactivate"), 409, "conflict",
                "cannot move tenant from active to active");

  // Mail.
  auto mail = op.Post("/v1/tenants/" + id + "/mail", "{}");
  ASSERT_EQ(mail.status, 201) << mail.text;
  EXPECT_EQ(mail.body["address"], "acme@" + std::string(kPlatformDomain));
  EXPECT_TRUE(mail.body["forwardTo"].is_null());
  EXPECT_EQ(mail.body["ingestEnabled"], false);
  EXPECT_EQ(mail.body["status"], "active");
  ExpectProblem(op.Post("/v1/tenants/" + id + "/mail", "{}"), 409, "conflict",
                "mail already allocated");
  ExpectProblem(op.Post("/v1/tenants/" + NewID() + "/mail", "{}"), 404, "not_found",
                "tenant not found");
  auto mail_updated =
      op.Call("PATCH", "/v1/tenants/" + id + "/mail",
              R"({"forwardTo":"ops@acme.example","ingestEnabled":true,"status":""})");
  ASSERT_EQ(mail_updated.status, 200) << mail_updated.text;
  // The update sent an empty status along with two real changes. The changes are applied and the
  // status stays "active".
  EXPECT_EQ(mail_updated.body["forwardTo"], "ops@acme.example");
  EXPECT_EQ(mail_updated.body["ingestEnabled"], true);
  EXPECT_EQ(mail_updated.body["status"], "active");
  auto mail_kept =
      op.Call("PATCH", "/v1/tenants/" + id + "/mail", R"({"forwardTo":null,"status":"disabled"})");
  // A null forwardTo means "leave as it is": the address set by the previous update survives while
  // the status changes.
  EXPECT_EQ(mail_kept.body["forwardTo"], "ops@acme.example");
  EXPECT_EQ(mail_kept.body["status"], "disabled");
  EXPECT_EQ(op.Get("/v1/tenants/" + id + "/mail").body["status"], "disabled");
  ExpectProblem(op.Get("/v1/tenants/" + NewID() + "/mail"), 404, "not_found", "mail not allocated");

  // Image pins need the deployment row the pass writes.
  ExpectProblem(
      op.Call("PUT", "/v1/tenants/" + id + "/deployment/image-pin", R"({"image":"1.4.0"})"), 404,
      "not_found", "deployment for tenant " + id);
  ExpectProblem(op.Get("/v1/tenants/" + id + "/deployment"), 404, "not_found",
                "deployment for tenant " + id);
  // Stands in for the row a pass would write, as none has run. No actual image is set, which is
  // why actualImage is null in the answer to the pin.
  db::CreateDeploymentParams dep;
  dep.ID = NewID();
  dep.TenantID = id;
  dep.DesiredImage = "registry.example.test/vyr/vyrd:stable";
  dep.ReleaseChannel = "stable";
  dep.RolloutRing = "stable";
  dep.DesiredState = "running";
  dep.ActualState = "running";
  dep.CreatedAt = dep.UpdatedAt = NowMillis();
  ASSERT_TRUE(Q().deployments.CreateDeployment(ctx_, dep));
  auto pinned =
      op.Call("PUT", "/v1/tenants/" + id + "/deployment/image-pin", R"({"image":" 1.4.0 "})");
  ASSERT_EQ(pinned.status, 200) << pinned.text;
  // A bare tag is trimmed and joined to the configured image repository, so " 1.4.0 " is stored as
  // a full reference.
  EXPECT_EQ(pinned.body["imagePin"], "registry.example.test/vyr/vyrd:1.4.0");
  EXPECT_TRUE(pinned.body["actualImage"].is_null());
  EXPECT_EQ(op.Get("/v1/tenants/" + id + "/deployment").body["imagePin"],
            "registry.example.test/vyr/vyrd:1.4.0");
  // An explicit null removes the pin and is audited under an action of its own, separate from
  // setting one.
  auto cleared = op.Call("PUT", "/v1/tenants/" + id + "/deployment/image-pin", R"({"image":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.text;
  EXPECT_TRUE(cleared.body["imagePin"].is_null());

  EXPECT_EQ(op.Post("/v1/tenants/" + id + "/archive").body["state"], "archived");
  ExpectProblem(op.Post("/v1/tenants/" + id + "/reactivate"), 409, "conflict",
                "cannot move tenant from archived to active");
  // Oldest first, with one entry for each successful change. The refused suspends, reactivations
  // and mail allocation add nothing, while the two mail updates each appear.
  EXPECT_EQ(AuditActions(id),
            (std::vector<std::string>{"tenant.create", "tenant.update", "tenant.suspend",
                                      "tenant.reactivate", "mail.allocate", "mail.update",
                                      "mail.update", "deployment.image_pin.set",
                                      "deployment.image_pin.clear", "tenant.archive"}));

  auto audit = op.Get("/v1/audit?targetId=" + id + "&limit=1");
  ASSERT_EQ(audit.status, 200) << audit.text;
  ASSERT_EQ(audit.body["items"].size(), 1u);
  // The listing runs newest first, so a limit of 1 returns the archive, the last change made to
  // this tenant.
  EXPECT_EQ(audit.body["items"][0]["action"], "tenant.archive");
  EXPECT_EQ(audit.body["items"][0]["actor"], "alice");
  // The payload travels as a string that itself holds JSON, so it has to be parsed a second time.
  EXPECT_EQ(Json::parse(audit.body["items"][0]["payload"].get<std::string>())["state"], "archived");

  // Releases.
  auto release =
      op.Post("/v1/releases",
              R"({"imageRef":" registry.example.test/vyr/vyrd:1.4.0 ","channel":" stable "})");
  ASSERT_EQ(release.status, 201) << release.text;
  EXPECT_EQ(release.body["imageRef"], "registry.example.test/vyr/vyrd:1.4.0");
  EXPECT_EQ(release.body["channel"], "stable");
  EXPECT_EQ(release.body["state"], "draft");
  EXPECT_TRUE(release.body["promotedAt"].is_null());
  EXPECT_EQ(AuditActions(release.body["id"]), (std::vector<std::string>{"release.create"}));
  // Both fields are blank once trimmed, and the answer names imageRef because it is checked first.
  ExpectProblem(op.Post("/v1/releases", R"({"imageRef":" ","channel":" "})"), 400,
                "validation_failed", "imageRef is required");
  ExpectProblem(op.Post("/v1/releases", R"({"imageRef":"x","channel":""})"), 400,
                "validation_failed", "channel is required");
  auto releases = op.Get("/v1/releases?limit=0");
  ASSERT_EQ(releases.status, 200);
  // A limit of 0 must fall back to a default; taken literally it would give an empty page.
  ASSERT_EQ(releases.body["items"].size(), 1u);
  EXPECT_EQ(releases.body["items"][0]["id"], release.body["id"]);

  // Previews: the image comes from the repository and the branch's slug.
  auto preview = op.Post("/v1/previews", R"({"branch":"feature/Login"})");
  ASSERT_EQ(preview.status, 200) << preview.text;
  // The branch "feature/Login" becomes the slug "feature-login", lower-cased and with the slash
  // turned into a dash. The image tag is the "pr-" prefix plus that slug, and the host is the slug
  // under the base host.
  EXPECT_EQ(preview.body["image"], "registry.example.test/vyr/vyrd:pr-feature-login");
  EXPECT_EQ(preview.body["slug"], "feature-login");
  EXPECT_EQ(preview.body["host"], "feature-login.example.test");
  EXPECT_EQ(preview.body["state"], "provisioning");
  EXPECT_TRUE(preview.body["container"].is_null());
  auto previews = op.Get("/v1/previews");
  ASSERT_EQ(previews.body["items"].size(), 1u);
  EXPECT_EQ(previews.body["items"][0]["branch"], "feature/Login");
  auto images = op.Get("/v1/images");
  ASSERT_EQ(images.status, 200) << images.text;
  EXPECT_EQ(images.body["repository"], "registry.example.test/vyr/vyrd");
  // A preview tag is traced back to its branch through the stored previews, which restores the
  // original spelling "feature/Login". "pr-gone" has the prefix but no matching preview, so its
  // branch is null. This runs before the preview is deleted below.
  EXPECT_EQ(images.body["items"], Json::parse(R"([
    {"tag":"1.4.0","ref":"registry.example.test/vyr/vyrd:1.4.0","kind":"other","branch":null},
    {"tag":"pr-feature-login","ref":"registry.example.test/vyr/vyrd:pr-feature-login","kind":"preview","branch":"feature/Login"},
    {"tag":"pr-gone","ref":"registry.example.test/vyr/vyrd:pr-gone","kind":"preview","branch":null},
    {"tag":"stable","ref":"registry.example.test/vyr/vyrd:stable","kind":"release","branch":null}])"));
  auto deleted = op.Post("/v1/previews/delete", R"({"branch":"  feature/Login "})");
  ASSERT_EQ(deleted.status, 202) << deleted.text;
  EXPECT_EQ(deleted.body["state"], "archived");
  EXPECT_EQ(AuditActions(preview.body["id"]),
            (std::vector<std::string>{"preview.upsert", "preview.delete"}));
  ExpectProblem(op.Post("/v1/previews/delete", R"({"branch":"nope"})"), 404, "not_found",
                "preview for branch \"nope\"");

  // The install file of a self-hosted tenant: never cached, never for HEAD,
  // a new key each time.
  auto edge = op.Post(
      "/v1/tenants",
      R"({"slug":"edge-box","displayName":"Edge","signupAdminEmail":"e@x.example","hostingKind":"self_host"})");
  ASSERT_EQ(edge.status, 201) << edge.text;
  const std::string edge_id = edge.body["id"];
  // A self-hosted tenant has its tunnel address from creation, whereas the hosted one above got
  // null.
  EXPECT_TRUE(edge.body["tunnelIp"].is_string());
  auto install = op.Get("/v1/tenants/" + edge_id + "/install");
  ASSERT_EQ(install.status, 200) << install.text;
  EXPECT_EQ(install.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(install.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(install.text, "[tenant]\nslug = edge-box\nwg_public_key = key-1\n");
  EXPECT_EQ(op.Get("/v1/tenants/" + edge_id + "/install").status, 200);
  // The first download gave key-1 and this second one key-2, and the tenant row holds the latest.
  // An older install file therefore no longer matches the stored key.
  EXPECT_EQ(op.Get("/v1/tenants/" + edge_id).body["wgPublicKey"], "key-2");
  // The payload is cast to jsonb so that its key can be read; the audit entry must carry the
  // public key issued by that same download.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'tenant.install' AND "
                  "target_id = '" +
                  edge_id + "' AND payload::jsonb->>'wgPublicKey' = 'key-2'"),
            1);
  EXPECT_EQ(op.Call("HEAD", "/v1/tenants/" + edge_id + "/install").status, 405);
  // The key is still key-2 after the HEAD request. Had HEAD been served by the GET handler, it
  // would have issued another key and replaced the one in use.
  EXPECT_EQ(op.Get("/v1/tenants/" + edge_id).body["wgPublicKey"], "key-2");
  ExpectProblem(op.Get("/v1/tenants/" + id + "/install"), 400, "validation_failed",
                "is not self-hosted");

  // What this control plane is, and its MCP gateway before it exists.
  auto info = op.Get("/v1/control-plane");
  EXPECT_EQ(info.body,
            Json::parse(R"({"canDeleteDeployments":false,"deploymentEnvironment":"staging"})"));
  auto mcp = op.Get("/v1/services/mcp");
  // Compares the whole object, so an added or dropped field fails too. The address and image come
  // from the settings, and the rest is what is reported before any check has run.
  EXPECT_EQ(mcp.body, Json::parse(R"({"state":"provisioning","url":"https://mcp.example.test/mcp",
      "desiredImage":"registry.example.test/vyr/mcp:1","lastCheckedAt":null,"lastError":null,
      "activeImageDigest":null})"));

  // A pass asked for, waiting, then run by the reconcile worker.
  auto ack = op.Post("/v1/reconcile");
  ASSERT_EQ(ack.status, 202) << ack.text;
  EXPECT_EQ(ack.body["status"], "queued");
  const int64_t pass_id = ack.body["passId"];
  // Asking again while the pass is still waiting returns the same pass instead of queueing
  // another. The result is predictable because no worker is running that could pick it up in
  // between.
  EXPECT_EQ(op.Post("/v1/reconcile").body["passId"], pass_id);
  auto waiting = op.Get("/v1/reconcile/" + std::to_string(pass_id));
  EXPECT_EQ(waiting.body["state"], "queued") << waiting.text;
  EXPECT_TRUE(waiting.body["startedAt"].is_null());
  auto unknown = op.Get("/v1/reconcile/987654321");
  // An id with no pass behind it is described as "unknown" with null times, not reported as a
  // problem.
  EXPECT_EQ(unknown.body, Json::parse(R"({"id":987654321,"state":"unknown","queuedAt":null,
      "startedAt":null,"finishedAt":null,"error":null})"));

  jobs::RuntimeSettings rs;
  rs.poll_interval = std::chrono::milliseconds(50);
  // Opened on the same database as the server, so the worker finds the pass queued above. The
  // queue and the worker are registered before Start.
  auto rt = jobs::Runtime::Open(ctx_, db_->DSN(), rs);
  ASSERT_TRUE(rt) << rt.error().Message();
  (*rt)->AddQueue("reconcile", 1);
  (*rt)->AddWorker(reconciler_->Worker());
  ASSERT_TRUE((*rt)->Start(ctx_));
  Caller::Answer pass;
  // Waits for at most 300 sleeps of 50 ms, about 15 seconds plus the requests themselves. If the
  // pass has not ended by then, the last answer is kept and the checks below print it.
  for (int i = 0; i < 300; ++i) {
    pass = op.Get("/v1/reconcile/" + std::to_string(pass_id));
    if (pass.body["state"] == "done" || pass.body["state"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Shutdown gets a context of its own, limited to ten seconds, so a stuck worker fails the test
  // rather than hanging it.
  Context stop = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE((*rt)->Stop(stop));
  EXPECT_EQ(pass.body["state"], "done") << pass.text;
  EXPECT_EQ(pass.body["id"], pass_id);
  EXPECT_TRUE(pass.body["error"].is_null()) << pass.text;
  EXPECT_TRUE(pass.body["startedAt"].is_string());
  EXPECT_TRUE(pass.body["finishedAt"].is_string());
}

TEST_F(WalkTest, ViewerReadsButIsRefusedOperatorOperations) {
  Caller viewer(steerd_->Base(), SessionToken("viewer"));
  EXPECT_EQ(viewer.Get("/v1/tenants").status, 200);
  EXPECT_EQ(viewer.Get("/v1/previews").status, 200);
  EXPECT_EQ(viewer.Get("/v1/control-plane").status, 200);
  // No tenant has this id. A 403 rather than a 404 on these paths shows that the role is checked
  // before the tenant is looked up.
  const std::string some = "/v1/tenants/" + NewID();
  struct Case {
    std::string method, path, body;
  };
  // Includes reads as well as changes: install files, releases, single passes and the audit log
  // are closed to viewers too. A new operator operation should get a row here.
  const std::vector<Case> refused = {
      {"POST", "/v1/tenants", R"({"slug":"nope","displayName":"","signupAdminEmail":"a@b.c"})"},
      {"PATCH", some, "{}"},
      {"POST", some + "/suspend", ""},
      {"POST", some + "/reactivate", ""},
      {"POST", some + "/archive", ""},
      {"GET", some + "/install", ""},
      {"POST", some + "/mail", "{}"},
      {"PATCH", some + "/mail", "{}"},
      {"GET", "/v1/releases", ""},
      {"POST", "/v1/releases", R"({"imageRef":"x","channel":"y"})"},
      {"POST", "/v1/previews", R"({"branch":"b","image":"x:1"})"},
      {"POST", "/v1/previews/delete", R"({"branch":"b"})"},
      {"PUT", some + "/deployment/image-pin", R"({"image":null})"},
      {"POST", "/v1/reconcile", ""},
      {"GET", "/v1/reconcile/1", ""},
      {"GET", "/v1/audit", ""},
  };
  for (const auto& c : refused) {
    auto a = viewer.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path << ": " << a.text;
    EXPECT_EQ(a.body.value("detail", ""), "requires role operator") << c.method << " " << c.path;
  }
  // The status alone would not show whether a handler did its work before refusing, so the
  // database is checked for the tenant and for audit entries under the viewer's name.
  EXPECT_EQ(Count("SELECT count(*) FROM tenant WHERE slug = 'nope'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE actor = 'vera'"), 0);
}

}  // namespace
}  // namespace steerd::handlers::testing
