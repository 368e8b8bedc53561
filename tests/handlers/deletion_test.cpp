// Permanent deletion and reseed on a throwaway control database, with the
// host-side clean-up recorded by stand-ins.

#include <gtest/gtest.h>

#include "auth/principal.h"
#include "core/id.h"
#include "core/role.h"
#include "fixture.h"
#include "handlers/erasure.h"
#include "support/handlers/erase_recorder.h"

namespace steerd::handlers::testing {
namespace {

TEST(RefuseReseed, SnapshotsNeverApexAndPreviewsByRule) {
  auto tenant = [](std::string slug, std::string kind) {
    db::Tenant t;
    t.Slug = std::move(slug);
    t.Kind = std::move(kind);
    return t;
  };
  struct Case {
    db::Tenant t;
    bool destructive;
    std::string_view want_prefix;  // empty: allowed
  };
  const Case cases[] = {
      {tenant("snap", "snapshot"), true, "tenant \"snap\" is a temporary instance of a backup"},
      {tenant("snap", "snapshot"), false, "tenant \"snap\" is a temporary instance of a backup"},
      {tenant("pr-1", "preview"), false, ""},
      {tenant("acme", "tenant"), true, ""},
      {tenant("apex", "tenant"), true, ""},
      {tenant("apex", "tenant"), false, "reseeding the apex tenant \"apex\" needs a control plane"},
      {tenant("acme", "tenant"), false,
       "tenant \"acme\" is neither a branch preview nor this deployment's apex tenant; reseed "
       "refuses to erase a real tenant's data"},
  };
  for (const Case& c : cases) {
    auto got = RefuseReseed(c.t, c.destructive, "apex");
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(got) << c.t.Slug << ": " << *got;
    } else {
      ASSERT_TRUE(got) << c.t.Slug;
      EXPECT_TRUE(got->starts_with(c.want_prefix)) << *got;
    }
  }
  EXPECT_TRUE(
      RefuseReseed(tenant("apex", "tenant"), false, "")->starts_with("tenant \"apex\" is "));
}

class DeletionTest : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    ASSERT_NE(pool_, nullptr) << "the suite has no test database";
    for (const char* sql :
         {"DELETE FROM audit_log", "DELETE FROM restore_drill", "DELETE FROM snapshot_instance",
          "DELETE FROM backup", "DELETE FROM tenant_storage", "DELETE FROM tenant"}) {
      Exec(sql);
    }
  }

  std::unique_ptr<Server> Make(bool destructive, bool triggers = true) {
    Settings settings;
    settings.BaseHost = "example.test";
    settings.AllowDestructive = destructive;
    settings.ApexTenantSlug = "apex";
    Hooks hooks;
    if (triggers) hooks.Trigger = [this] { return trigger_answer_; };
    recorder_.Fill(hooks);
    return std::make_unique<Server>(pool_, Q(), settings, hooks);
  }

  api::RequestContext Operator() const {
    return auth::WithPrincipal(api::RequestContext(ctx_), "olga", Role(kRoleOperator));
  }

  void Storage(const db::Tenant& t, const std::string& blob_ref) {
    Exec(
        "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
        "backup_policy, created_at, updated_at) VALUES ($1, $2, 'c', 'd', 'dsn', $3, 'daily', 1, "
        "1)",
        dbx::Args(NewID(), t.ID, blob_ref));
  }

  // Calls one of the two operations on the tenant with the confirmation.
  template <typename Req, typename Op>
  auto Confirmed(Server& s, Op op, const db::Tenant& t, std::string confirm) {
    Req req;
    req.tenant_id = *api::ParseUuid(t.ID);
    req.params.confirm_slug = std::move(confirm);
    auto r = (s.*op)(Operator(), req);
    EXPECT_TRUE(r);
    return r ? *r : std::remove_cvref_t<decltype(*r)>{};
  }
  auto Delete(Server& s, const db::Tenant& t, std::string confirm) {
    return Confirmed<api::DeleteTenantDeploymentRequestObject>(s, &Server::DeleteTenantDeployment,
                                                               t, std::move(confirm));
  }
  auto Reseed(Server& s, const db::Tenant& t, std::string confirm) {
    return Confirmed<api::ReseedTenantRequestObject>(s, &Server::ReseedTenant, t,
                                                     std::move(confirm));
  }

  template <typename Resp>
  static std::pair<int, std::string> ProblemOf(const Resp& r) {
    if (r.index() != 2) return {0, ""};
    const auto& p = std::get<2>(r);
    return {p.problem.status, p.problem.detail.value_or("")};
  }

  EraseRecorder recorder_;
  bool trigger_answer_ = true;
};

TEST_F(DeletionTest, ErasesCopiesOldestFirstThenTheTenantAndEveryRow) {
  auto source = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  Storage(source, "/srv/tenants/acme/blobs");
  auto older = MakeCopy(source, "acme-copy1", "view");
  auto newer = MakeCopy(source, "acme-copy2", "import");
  // A restore drill on one of the source's backups.
  Exec(
      "INSERT INTO restore_drill (id, tenant_id, backup_id, node_id, started_at, status, "
      "created_at) SELECT $2, tenant_id, id, $2, 1, 'ok', 1 FROM backup WHERE tenant_id = $1 "
      "LIMIT 1",
      dbx::Args(source.ID, NewID()));
  auto other = MakeTenant("other");

  auto server = Make(true);
  auto answer = Delete(*server, source, " acme ");
  ASSERT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  const auto& result = std::get<1>(answer);
  EXPECT_EQ(result.slug, "acme");
  EXPECT_EQ(result.tenant_id.ToString(), source.ID);
  EXPECT_EQ(result.storage_path, "/srv/tenants/acme");
  EXPECT_TRUE(result.reconcile_queued);

  // Copies hold no storage row and no AI key of their own.
  EXPECT_EQ(recorder_.calls(),
            (std::vector<std::string>{"stop acme-copy1", "drop acme-copy1", "forget " + older.ID,
                                      "stop acme-copy2", "drop acme-copy2", "forget " + newer.ID,
                                      "stop acme", "drop acme", "purge acme", "revoke acme tenant",
                                      "forget " + source.ID}));
  EXPECT_EQ(Count("SELECT count(*) FROM tenant"), 1);
  EXPECT_TRUE(Q().tenants.GetTenant(ctx_, other.ID));
  for (const char* table : {"backup", "restore_drill", "snapshot_instance", "tenant_storage"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(AuditActions(source.ID), (std::vector<std::string>{"tenant.deployment.delete"}));
}

TEST_F(DeletionTest, RefusalsChangeNothing) {
  auto t = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  Storage(t, "blobs/acme");

  // Without destructive operations even an unknown id is refused first.
  auto off = Make(false);
  db::Tenant unknown = t;
  unknown.ID = NewID();
  for (const db::Tenant& target : {t, unknown}) {
    auto [status, detail] = ProblemOf(Delete(*off, target, "wrong"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(detail,
              "permanent deployment deletion needs a control plane running with "
              "deployment.allow_destructive");
  }

  auto on = Make(true);
  EXPECT_EQ(ProblemOf(Delete(*on, unknown, "acme")).first, 404);
  for (const char* confirm : {"ACME", "acm", "", "acme-x"}) {
    auto [status, detail] = ProblemOf(Delete(*on, t, confirm));
    EXPECT_EQ(status, 400) << confirm;
    EXPECT_EQ(detail, fmt::format("confirmSlug \"{}\" does not name tenant {}, whose slug is "
                                  "\"acme\"",
                                  confirm, t.ID));
  }
  EXPECT_TRUE(recorder_.calls().empty());
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->State, "active");
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_storage"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(DeletionTest, FailedStepLeavesTheTenantArchivedAndARepeatFinishes) {
  auto t = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  recorder_.FailAt("drop acme");
  auto server = Make(true, false);

  auto [status, detail] = ProblemOf(Delete(*server, t, "acme"));
  EXPECT_EQ(status, 500) << detail;
  // The row stays, out of the reconciler's reach.
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->State, "archived");

  recorder_.FailAt("");
  auto answer = Delete(*server, t, "acme");
  ASSERT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  // No storage row: nothing to purge and no path; no trigger: not queued.
  EXPECT_EQ(std::get<1>(answer).storage_path, "");
  EXPECT_FALSE(std::get<1>(answer).reconcile_queued);
  EXPECT_EQ(recorder_.calls(),
            (std::vector<std::string>{"stop acme", "drop acme", "stop acme", "drop acme",
                                      "revoke acme tenant", "forget " + t.ID}));
  EXPECT_FALSE(Q().tenants.GetTenant(ctx_, t.ID));
}

TEST_F(DeletionTest, MissingCollaboratorsNameThemselvesOrAreSkipped) {
  auto t = MakeTenant("acme");
  Storage(t, "/srv/acme/blobs");
  Hooks hooks;
  Settings settings;
  settings.AllowDestructive = true;
  {
    Server bare(pool_, Q(), settings, hooks);
    EXPECT_EQ(ProblemOf(Delete(bare, t, "acme")).first, 500);
  }
  std::vector<std::string> stopped;
  hooks.StopTenant = [&](const Context&, const std::string& slug) -> Status {
    stopped.push_back(slug);
    return {};
  };
  {
    Server no_purge(pool_, Q(), settings, hooks);
    EXPECT_EQ(ProblemOf(Delete(no_purge, t, "acme")).first, 500);
  }
  hooks.PurgeStorage = [](const Context&, const std::string&) -> Status { return {}; };
  // Without the database manager, the AI servicer and a backup repository
  // those steps are skipped.
  Server enough(pool_, Q(), settings, hooks);
  auto answer = Delete(enough, t, "acme");
  ASSERT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  EXPECT_EQ(std::get<1>(answer).storage_path, "/srv/acme");
  // Refused before stopping anything, then stopped on each later attempt.
  EXPECT_EQ(stopped.size(), 2u);
}

TEST_F(DeletionTest, ReseedFollowsItsRulesAndDropsTheBackupIndex) {
  auto preview = MakeTenant("pr-7", [](auto& p) {
    p.Kind = "preview";
    p.State = "failed";
  });
  auto apex = MakeTenant("apex", [](auto& p) { p.State = "active"; });
  auto real = MakeTenant("acme", [](auto& p) { p.State = "suspended"; });
  auto copy = MakeCopy(real, "acme-copy", "view");
  auto archived = MakeTenant("gone", [](auto& p) { p.State = "archived"; });

  auto off = Make(false);
  EXPECT_EQ(ProblemOf(Reseed(*off, preview, "pr-8")).first, 400);
  auto moved = Reseed(*off, preview, "pr-7");
  ASSERT_EQ(moved.index(), 1u) << ProblemOf(moved).second;
  EXPECT_EQ(std::get<1>(moved).state, "provisioning");
  EXPECT_EQ(std::get<1>(moved).kind, "preview");
  EXPECT_EQ(ProblemOf(Reseed(*off, apex, "apex")).first, 403);
  EXPECT_EQ(ProblemOf(Reseed(*off, real, "acme")).first, 403);
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, real.ID)->State, "suspended");

  auto on = Make(true);
  trigger_answer_ = false;  // a pass was already queued
  EXPECT_EQ(ProblemOf(Reseed(*on, copy, "acme-copy")).first, 403);
  auto reseeded = Reseed(*on, real, "acme");
  ASSERT_EQ(reseeded.index(), 1u) << ProblemOf(reseeded).second;
  EXPECT_FALSE(std::get<1>(reseeded).reconcile_queued);
  auto row = Q().tenants.GetTenant(ctx_, real.ID);
  EXPECT_EQ(row->State, "provisioning");
  EXPECT_TRUE(row->ReseedRequestedAt);
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, copy.ID)->State, "archived");
  EXPECT_EQ(Count("SELECT count(*) FROM backup"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM snapshot_instance"), 0);

  auto [status, detail] = ProblemOf(Reseed(*on, archived, "gone"));
  EXPECT_EQ(status, 409);
  EXPECT_NE(detail.find("is archived; there is nothing to reseed"), std::string::npos) << detail;
  EXPECT_EQ(AuditActions(real.ID), (std::vector<std::string>{"tenant.reseed"}));
  EXPECT_TRUE(recorder_.calls().empty());
}

}  // namespace
}  // namespace steerd::handlers::testing
