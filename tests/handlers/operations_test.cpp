// Operations called directly on a throwaway control database: the apex
// tenant at start-up, default broker sign-in settings, the preview list
// beyond the newest tenants, the MCP gateway's state, and reconcile
// triggers without a reconciler.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth/principal.h"
#include "core/id.h"
#include "core/role.h"
#include "fixture.h"
#include "handlers/mappers.h"

namespace steerd::handlers::testing {
namespace {

// Calls the server's methods directly, with no HTTP layer between, and counts how often they ask
// for a reconcile pass. No reconciler is attached, so a tenant stays in the state an operation or
// the test itself gave it.
class OperationsTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    // A fatal assertion in the base SetUp ends only that function, so this one has to stop by
    // itself before it runs statements on a database that may not be there.
    if (HasFatalFailure()) return;
    Exec("DELETE FROM audit_log");
    Exec("DELETE FROM tenant_auth");
    Exec("DELETE FROM tenant_deployment");
    // Workloads name their active revision and revisions name their workload, so this link is
    // cleared before both tables are emptied. Tenants go last because sign-in and workload rows
    // carry their ids.
    Exec("UPDATE managed_workload SET active_revision_id = NULL");
    Exec("DELETE FROM workload_revision");
    Exec("DELETE FROM managed_workload");
    Exec("DELETE FROM tenant");
  }

  // BaseHost is overwritten whatever the caller passed. The hook captures the fixture, so servers
  // made in one test share the counter as well as the database, and none may outlive the fixture.
  std::unique_ptr<Server> Make(Settings settings = {}) {
    settings.BaseHost = "example.test";
    Hooks hooks;
    hooks.Trigger = [this] {
      ++triggers_;
      return true;
    };
    return std::make_unique<Server>(pool_, Q(), settings, hooks);
  }

  // There is no request here from which a caller could be established, so the principal and its
  // role are put into the context by hand.
  api::RequestContext Operator() const {
    return auth::WithPrincipal(api::RequestContext(ctx_), "olga", Role(kRoleOperator));
  }

  // Reads the tenant back from the database, so a test compares what was stored and not what an
  // operation answered.
  Result<db::Tenant> BySlug(const std::string& slug) {
    return Q().tenants.GetTenantBySlug(ctx_, slug);
  }

  int triggers_ = 0;
};

TEST_F(OperationsTest, ApexTenantIsCreatedOnceAndRetriedOnlyWhenFailed) {
  auto server = Make();
  // A blank slug means no apex tenant is wanted: the call succeeds and creates nothing.
  EXPECT_TRUE(server->EnsureApexTenant(ctx_, "  ", "x"));
  EXPECT_EQ(Count("SELECT count(*) FROM tenant"), 0);

  auto bad = server->EnsureApexTenant(ctx_, "Apex!", "root@example.test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "apex tenant slug \"Apex!\" is invalid");

  // A reserved label is the apex tenant's to take; without the broker a
  // missing address is no obstacle.
  ASSERT_TRUE(server->EnsureApexTenant(ctx_, " www ", "not an address"));
  // The slug was passed as " www " and is found without the spaces, so it is trimmed before it is
  // stored.
  auto apex = BySlug("www");
  ASSERT_TRUE(apex) << apex.error().Message();
  EXPECT_EQ(apex->State, "provisioning");
  EXPECT_EQ(apex->DisplayName, "www");
  EXPECT_EQ(AuditActions(apex->ID), (std::vector<std::string>{"tenant.create"}));
  // ctx_ carries no principal at start-up, unlike the context from Operator(), and the row is
  // recorded under the actor 'system'.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE actor = 'system'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_auth"), 0);
  EXPECT_EQ(triggers_, 1);

  // An apex tenant that is already active is left alone: the second call adds neither an audit row
  // nor a trigger, so repeating it at every start does no harm.
  Exec("UPDATE tenant SET state = 'active'");
  ASSERT_TRUE(server->EnsureApexTenant(ctx_, "www", ""));
  EXPECT_EQ(triggers_, 1);
  EXPECT_EQ(AuditActions(apex->ID).size(), 1u);

  // A failed tenant is the case that is taken up again: it goes back to provisioning under the
  // same record, with a tenant.retry entry and a second trigger.
  Exec("UPDATE tenant SET state = 'failed'");
  ASSERT_TRUE(server->EnsureApexTenant(ctx_, "www", ""));
  EXPECT_EQ(BySlug("www")->State, "provisioning");
  EXPECT_EQ(AuditActions(apex->ID), (std::vector<std::string>{"tenant.create", "tenant.retry"}));
  EXPECT_EQ(triggers_, 2);

  Settings broker;
  broker.BrokerEnabled = true;
  broker.DefaultBrokerProviders = {"google"};
  auto with_broker = Make(broker);
  // With the broker on and a provider configured, the address becomes the sign-up administrator's,
  // so a blank one is refused. The slug "root" is new here, which takes the call down the creation
  // path.
  auto missing = with_broker->EnsureApexTenant(ctx_, "root", " ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "apex tenant \"root\" needs deployment.apex_admin_email");
  ASSERT_TRUE(with_broker->EnsureApexTenant(ctx_, "root", "Root@Example.Test"));
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_auth WHERE mode = 'broker' AND providers = "
                  "'[\"google\"]' AND signup_admin_email = 'root@example.test'"),
            1);
}

// Sign-in settings are written only when the broker offers providers, and a
// row already there is left as it is.
TEST_F(OperationsTest, DefaultBrokerSignInOnlyWithProviders) {
  struct Case {
    bool enabled;
    std::vector<std::string> providers;
    int64_t rows;
  };
  // Neither condition is enough alone: a provider with the broker off gives no row, the broker on
  // without providers gives none, and both together give one.
  const std::vector<Case> cases = {
      {false, {"google"}, 0}, {true, {}, 0}, {true, {"microsoft", "google"}, 1}};
  int n = 0;
  for (const auto& c : cases) {
    Settings s;
    s.BrokerEnabled = c.enabled;
    s.DefaultBrokerProviders = c.providers;
    auto server = Make(s);
    // The cases share one database, so each tenant gets a slug of its own: t0, t1 and t2.
    const std::string slug = "t" + std::to_string(n++);
    auto created = server->CreateTenant(
        Operator(), api::CreateTenantRequestObject{{"", std::nullopt, "a@b.example", slug}});
    ASSERT_TRUE(created);
    // The answer is a variant. Throughout these tests index 1 holds the successful response and
    // index 2 a problem, which is read with std::get<2>.
    ASSERT_EQ(created->index(), 1u);
    auto t = BySlug(slug);
    ASSERT_TRUE(t);
    EXPECT_EQ(Count("SELECT count(*) FROM tenant_auth WHERE tenant_id = '" + t->ID + "'"), c.rows)
        << slug;
  }
}

// An operation whose audit row cannot be written answers 500, the change
// stays and no pass is asked for.
TEST_F(OperationsTest, AuditFailureKeepsTheChangeAndTriggersNothing) {
  auto server = Make();
  // CHECK (false) rejects every new row, which makes the audit insert fail while the tenant insert
  // still works. NOT VALID spares rows already in the table from the check, so adding the
  // constraint cannot fail on them.
  Exec("ALTER TABLE audit_log ADD CONSTRAINT no_rows_now CHECK (false) NOT VALID");
  auto created = server->CreateTenant(
      Operator(), api::CreateTenantRequestObject{{"", std::nullopt, "a@b.example", "kept"}});
  // Dropped before the first assertion, because a fatal one would leave the test with the
  // constraint still in place and break audit writes in later tests.
  Exec("ALTER TABLE audit_log DROP CONSTRAINT no_rows_now");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->index(), 2u);
  EXPECT_EQ(std::get<2>(*created).problem.status, 500);
  EXPECT_TRUE(BySlug("kept"));
  EXPECT_EQ(triggers_, 0);
}

// Previews older than the newest thousand tenants are listed too, sorted by
// branch, with the container of their active revision.
TEST_F(OperationsTest, PreviewListHoldsEveryPreview) {
  auto server = Make();
  // One hour back in milliseconds. The 1001 filler tenants below are dated from now on, so they
  // fill the newest thousand by themselves and push both previews out of it.
  const int64_t old = NowMillis() - 3'600'000;
  // zeta goes in first and is one millisecond older than alpha, so a list in insertion order would
  // show them the wrong way round.
  Exec(
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, branch, created_at, "
      "updated_at) VALUES ('" +
      NewID() + "', 'zeta', 'zeta', 'active', 'hosted', 'preview', 'zeta', " + std::to_string(old) +
      ", " + std::to_string(old) + "), ('" + NewID() +
      "', 'alpha', 'alpha', 'active', 'hosted', 'preview', 'alpha', " + std::to_string(old + 1) +
      ", " + std::to_string(old + 1) + ")");
  Exec(
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at) SELECT gen_random_uuid(), 'filler-' || i, 'f', 'active', 'hosted', 'tenant', "
      "extract(epoch from now())::bigint * 1000 + i, 0 FROM generate_series(1, 1001) AS i");
  auto alpha = BySlug("alpha");
  ASSERT_TRUE(alpha);
  const std::string workload = NewID(), revision = NewID();
  // Only alpha gets a workload and a revision, so zeta stands for a preview that has no container
  // to show.
  Exec(
      "INSERT INTO managed_workload (id, tenant_id, workload_key, kind, desired_image, "
      "desired_state, created_at, updated_at) VALUES ('" +
      workload + "', '" + alpha->ID + "', 'tenant:alpha', 'preview', 'img', 'running', 1, 1)");
  Exec(
      "INSERT INTO workload_revision (id, workload_id, image_ref, image_digest, container_name, "
      "container_id, endpoint, state, created_at, updated_at) VALUES ('" +
      revision + "', '" + workload +
      "', 'img', 'abc', 'vyr-preview-a@alpha.service', '', '', 'active', 1, 1)");
  Exec("UPDATE managed_workload SET active_revision_id = '" + revision + "'");

  auto listed = server->ListPreviews(Operator(), {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->index(), 1u);
  const auto& items = std::get<1>(*listed).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].branch, "alpha");
  EXPECT_EQ(items[0].container, "vyr-preview-a@alpha.service");
  EXPECT_EQ(items[0].image, "");  // no deployment row
  // Both created_at and updated_at of alpha hold old + 1, so this pins the value but does not tell
  // which of the two is used.
  EXPECT_EQ(items[0].last_push_at, InstantOf(old + 1));
  EXPECT_EQ(items[1].branch, "zeta");
  EXPECT_EQ(items[1].container, std::nullopt);
}

TEST_F(OperationsTest, McpServiceFromItsWorkloadRow) {
  Settings s;
  s.MCPPublicURL = "https://mcp.example.test/mcp";
  s.MCPDesiredImage = "configured:1";
  auto server = Make(s);
  const std::string workload = NewID();
  // The active revision id is freshly made up and no revision row exists for it, so the answer has
  // to cope with a dangling reference: the digest is absent and the rest is still reported.
  Exec(
      "INSERT INTO managed_workload (id, workload_key, kind, desired_image, desired_state, "
      "active_revision_id, observed_state, last_error, last_checked_at, created_at, updated_at) "
      "VALUES ('" +
      workload + "', 'service:mcp', 'service', 'running:2', 'running', '" + NewID() +
      "', 'degraded', 'probe failed', 1700000000123, 1, 1)");
  auto answer = server->GetMCPService(Operator(), {});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->index(), 1u);
  const api::MCPService& mcp = std::get<1>(*answer);
  EXPECT_EQ(mcp.state, "degraded");
  EXPECT_EQ(mcp.url, "https://mcp.example.test/mcp");
  // The row says running:2 and the settings say configured:1. Where a workload row exists, its
  // image is the one reported.
  EXPECT_EQ(mcp.desired_image, "running:2");
  EXPECT_EQ(mcp.last_checked_at, InstantOf(1700000000123));
  EXPECT_EQ(mcp.last_error, "probe failed");
  EXPECT_EQ(mcp.active_image_digest, std::nullopt);  // the revision is gone
}

TEST_F(OperationsTest, ReconcileWithoutReconcilerAndListingImagesWithoutRepository) {
  Server bare(pool_, Q(), Settings{});
  // With no trigger hook the request is still answered as a success, and only the status
  // "disabled" tells the caller that no pass will follow.
  auto ack = bare.TriggerReconcile(Operator(), {});
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<1>(*ack).status, "disabled");
  EXPECT_EQ(std::get<1>(*ack).pass_id, std::nullopt);
  // A pass nobody knows is not an error either: the id 42 is echoed back with the state "unknown".
  auto pass = bare.GetReconcilePass(Operator(), {42});
  ASSERT_TRUE(pass);
  EXPECT_EQ(std::get<1>(*pass).state, "unknown");
  EXPECT_EQ(std::get<1>(*pass).id, 42);

  Hooks only_trigger;
  // A trigger alone is enough for "queued", but there is still no pass id to ask about later.
  only_trigger.Trigger = [] { return true; };
  Server triggered(pool_, Q(), Settings{}, only_trigger);
  auto queued = triggered.TriggerReconcile(Operator(), {});
  EXPECT_EQ(std::get<1>(*queued).status, "queued");
  EXPECT_EQ(std::get<1>(*queued).pass_id, std::nullopt);

  auto images = bare.ListImages(Operator(), {});
  ASSERT_TRUE(images);
  ASSERT_EQ(images->index(), 2u);
  const api::Problem& p = std::get<2>(*images).problem;
  EXPECT_EQ(p.status, 501);
  EXPECT_EQ(p.code, "not_configured");
  EXPECT_EQ(p.detail, "registry.preview_repository is not set in steerd's configuration");

  auto install = bare.GetTenantInstall(Operator(), {api::UuidOrZero(NewID())});
  ASSERT_TRUE(install);
  EXPECT_EQ(std::get<2>(*install).problem.status, 500);
}

TEST_F(OperationsTest, NodeAccessKeyComesFromTheNodeService) {
  Server bare(pool_, Q(), Settings{});
  auto absent = bare.GetNodeAccessKey(Operator(), {});
  ASSERT_TRUE(absent);
  ASSERT_EQ(absent->index(), 2u);
  EXPECT_EQ(std::get<2>(*absent).problem.status, 501);
  EXPECT_EQ(std::get<2>(*absent).problem.detail,
            "nodes.enabled is not set in steerd's configuration");

  // mkdtemp replaces the six X characters in the string's own buffer, so dir holds the real
  // directory name afterwards.
  std::string dir = ::testing::TempDir() + "steerd-nodekey-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // Passing -N on the command line keeps ssh-keygen from asking for a passphrase, which would
  // block the test.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/key").c_str()), 0);
  auto signer = ssh::LoadSigner(dir + "/key");
  ASSERT_TRUE(signer) << signer.error().Message();
  Hooks hooks;
  // The key is read from the service alone, so no node, reconciler or connection is needed for
  // this answer.
  UseNodeService(hooks, std::make_shared<ssh::Service>(*signer, std::chrono::seconds(1)));
  Server enabled(pool_, Q(), Settings{}, hooks);
  auto key = enabled.GetNodeAccessKey(Operator(), {});
  ASSERT_TRUE(key);
  ASSERT_EQ(key->index(), 1u);
  EXPECT_EQ(std::get<1>(*key).public_key, (*signer)->PublicKey());
  // The key blob opens with a four-byte length of 11 for the type name. Its first three bytes are
  // zero, and those encode to AAAA in base64.
  EXPECT_TRUE(std::get<1>(*key).public_key.starts_with("ssh-ed25519 AAAA"));
  std::filesystem::remove_all(dir);
}

// The image of a preview: a bare tag is looked up in the repository, a full
// reference is kept, and no image at all is the branch's own tag there.
TEST_F(OperationsTest, PreviewImagesFromTheRepository) {
  Settings s;
  // The surrounding spaces are deliberate: the expected references below contain none, so the
  // setting is trimmed before use.
  s.ImageRepository = " registry.example.test/vyr/vyrd ";
  s.PreviewTagPrefix = "pr-";
  auto server = Make(s);
  struct Case {
    std::string branch;
    std::optional<std::string> image;
    std::string want;
  };
  // " pr-9 " is trimmed and taken as a tag without a second prefix. "vyrd:1" has no slash, yet its
  // colon makes it a full reference. A blank image counts as none, and for the branch Feature/Five
  // the tag is lower-cased with the slash turned into a hyphen.
  const std::vector<Case> cases = {
      {"one", " pr-9 ", "registry.example.test/vyr/vyrd:pr-9"},
      {"two", "ghcr.io/acme/vyrd", "ghcr.io/acme/vyrd"},
      {"three", "vyrd@sha256:ab", "vyrd@sha256:ab"},
      {"four", "vyrd:1", "vyrd:1"},
      {"Feature/Five", std::nullopt, "registry.example.test/vyr/vyrd:pr-feature-five"},
      {"six", "  ", "registry.example.test/vyr/vyrd:pr-six"},
  };
  for (const auto& c : cases) {
    auto answer = server->UpsertPreview(Operator(), {{c.branch, c.image}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->index(), 1u) << c.branch;
    EXPECT_EQ(std::get<1>(*answer).image, c.want) << c.branch;
  }
  // Each of the six accepted upserts asks for exactly one pass.
  EXPECT_EQ(triggers_, static_cast<int>(cases.size()));

  // Without a repository there is nothing to derive an image from, so a preview that names none is
  // refused.
  auto bare = Make();
  auto refused = bare->UpsertPreview(Operator(), {{"seven", std::nullopt}});
  ASSERT_EQ(refused->index(), 2u);
  EXPECT_EQ(std::get<2>(*refused).problem.detail,
            "validation failed: image is required (this control plane has no image repository "
            "configured to derive one)");
}

}  // namespace
}  // namespace steerd::handlers::testing
