// Permanent deletion and reseed on a throwaway control database, with the
// host-side clean-up recorded by stand-ins, asked of the operations or, many
// at once, through the front door; and deletions and archives beside a
// running reconcile pass, tenant databases made and dropped for real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "auth/principal.h"
#include "core/id.h"
#include "core/quote.h"
#include "core/role.h"
#include "fixture.h"
#include "handlers/erasure.h"
#include "support/api/api_server.h"
#include "support/handlers/erase_recorder.h"
#include "support/reconcile/gate.h"
#include "support/reconcile/held_databases.h"
#include "support/tenant/work_lock.h"
#include "support/tenantdb/test_server.h"
#include "tenant/work_lock.h"

namespace steerd::handlers::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

  // The clean-up steps are recorded unless `adjust` puts others in.
  std::unique_ptr<Server> Make(bool destructive, bool triggers = true,
                               const std::function<void(Hooks&)>& adjust = nullptr) {
    Settings settings;
    settings.BaseHost = "example.test";
    settings.AllowDestructive = destructive;
    settings.ApexTenantSlug = "apex";
    Hooks hooks;
    if (triggers) hooks.Trigger = [this] { return trigger_answer_; };
    recorder_.Fill(hooks);
    if (adjust) adjust(hooks);
    return std::make_unique<Server>(pool_, Q(), settings, hooks);
  }

  api::RequestContext Operator(const Context& within) const {
    return auth::WithPrincipal(api::RequestContext(within), "olga", Role(kRoleOperator));
  }

  void Storage(const db::Tenant& t, const std::string& blob_ref) {
    Exec(
        "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
        "backup_policy, created_at, updated_at) VALUES ($1, $2, 'c', 'd', 'dsn', $3, 'daily', 1, "
        "1)",
        dbx::Args(NewID(), t.ID, blob_ref));
  }

  // Calls one of the two operations on the tenant with the confirmation, as
  // a request that ends with `within`.
  template <typename Req, typename Op>
  auto Confirmed(Server& s, Op op, const db::Tenant& t, std::string confirm,
                 const Context& within) {
    Req req;
    req.tenant_id = *api::ParseUuid(t.ID);
    req.params.confirm_slug = std::move(confirm);
    auto r = (s.*op)(Operator(within), req);
    EXPECT_TRUE(r);
    return r ? *r : std::remove_cvref_t<decltype(*r)>{};
  }
  auto Delete(Server& s, const db::Tenant& t, std::string confirm, const Context& within) {
    return Confirmed<api::DeleteTenantDeploymentRequestObject>(s, &Server::DeleteTenantDeployment,
                                                               t, std::move(confirm), within);
  }
  auto Delete(Server& s, const db::Tenant& t, std::string confirm) {
    return Delete(s, t, std::move(confirm), ctx_);
  }
  auto Reseed(Server& s, const db::Tenant& t, std::string confirm) {
    return Confirmed<api::ReseedTenantRequestObject>(s, &Server::ReseedTenant, t,
                                                     std::move(confirm), ctx_);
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

// Holds every party that arrives until `parties` have, or a bound passes;
// whether all arrived in time.
class Meeting {
 public:
  explicit Meeting(int parties) : left_(parties) {}
  bool Arrive(std::chrono::seconds bound = 20s) {
    std::unique_lock lock(mu_);
    if (--left_ <= 0) all_.notify_all();
    return all_.wait_for(lock, bound, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int left_;
};

// Deletions of different tenants at once each hold their tenant's lock and
// still work through the pool, however many there are beside its eight
// connections: none is held up by another's lock, and other requests are
// served meanwhile.
TEST_F(DeletionTest, DeletionsOfManyTenantsAtOnceNeverWedgeThePool) {
  constexpr int kDeletions = 12;
  std::vector<db::Tenant> tenants;
  for (int i = 0; i < kDeletions; ++i) {
    tenants.push_back(MakeTenant(fmt::format("t{}", i), [](auto& p) { p.State = "active"; }));
  }
  Meeting all_held(kDeletions);
  std::atomic<int> listed_while_held = 0;
  auto server = Make(true, true, [&](Hooks& hooks) {
    // Every deletion stops its tenant only once all hold their locks.
    hooks.StopTenant = [&, stop = hooks.StopTenant](const Context& c, const std::string& slug) {
      if (!all_held.Arrive()) return Status(Fail("not every deletion came to its stop"));
      // The pool still serves a listing of the tenants.
      if (pool_->QueryRowContext(Context::WithTimeout(c, 2s), "SELECT count(*) FROM tenant")) {
        ++listed_while_held;
      }
      return stop(c, slug);
    };
  });
  std::vector<api::DeleteTenantDeploymentResponseObject> answers(kDeletions);
  std::vector<std::thread> deletions;
  for (int i = 0; i < kDeletions; ++i) {
    deletions.emplace_back([&, i] {
      answers[i] = Delete(*server, tenants[i], tenants[i].Slug, Context::WithTimeout(ctx_, 30s));
    });
  }
  for (auto& d : deletions) d.join();
  for (int i = 0; i < kDeletions; ++i) {
    EXPECT_EQ(answers[i].index(), 1u) << tenants[i].Slug << ": " << ProblemOf(answers[i]).second;
  }
  EXPECT_EQ(listed_while_held, kDeletions);
  EXPECT_EQ(Count("SELECT count(*) FROM tenant"), 0);
}

// Twice as many slow deletions at once as the daemon has handlers, through
// the front door as it serves: they hold no more than their share of the
// handlers, those past it wait their turn without one and those past the
// waiting ones are refused at once to come back, so the tenant list is
// served promptly all along; repeated, every deletion ends.
TEST_F(DeletionTest, DeletionsPastTheirShareOfTheHandlersComeBackAndTheListIsServedMeanwhile) {
  constexpr int kDeletions = 32;
  constexpr auto kErasure = 2500ms;
  std::vector<db::Tenant> tenants;
  for (int i = 0; i < kDeletions; ++i) {
    tenants.push_back(MakeTenant(fmt::format("t{}", i), [](auto& p) { p.State = "active"; }));
  }
  auto server = Make(true, true, [&](Hooks& hooks) {
    hooks.StopTenant = [stop = hooks.StopTenant, erasure = kErasure](const Context& c,
                                                                     const std::string& slug) {
      std::this_thread::sleep_for(erasure);
      return stop(c, slug);
    };
  });
  http::ServerOptions options;
  options.workers = 16;  // the daemon's on up to eight cores
  steerd::testing::ApiServer front(*server, {}, options);

  struct Answer {
    int status = 0;
    std::string code, retry_after;
    Clock::duration took{};
  };
  auto call = [&](const std::string& method, const std::string& target) {
    const auto start = Clock::now();
    // A deletion waiting its turn may answer after ten seconds.
    auto r = steerd::testing::RoundTrip(front.Address(),
                                        steerd::testing::MakeRequest(method, target), 100s);
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return Answer{r.status, body.is_object() ? body.value("code", "") : "", r.Header("Retry-After"),
                  Clock::now() - start};
  };

  std::atomic<bool> deleting = true;
  std::vector<Answer> listings;
  std::thread lister([&] {
    while (deleting) listings.push_back(call("GET", "/v1/tenants"));
  });
  std::vector<std::vector<Answer>> answers(kDeletions);
  std::vector<std::thread> deletions;
  const auto give_up = Clock::now() + 150s;
  for (int i = 0; i < kDeletions; ++i) {
    deletions.emplace_back([&, i] {
      const std::string target =
          fmt::format("/v1/tenants/{}/deployment?confirmSlug={}", tenants[i].ID, tenants[i].Slug);
      for (;;) {
        answers[i].push_back(call("DELETE", target));
        if (answers[i].back().status != 503 || Clock::now() > give_up) break;
        // Sooner than Retry-After asks, so that the test stays short.
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  for (auto& d : deletions) d.join();
  deleting = false;
  lister.join();

  // Each answer is the deletion's, or a refusal at once to come back.
  int refused = 0;
  Clock::duration slowest_refusal{}, slowest_deletion{};
  for (int i = 0; i < kDeletions; ++i) {
    for (const Answer& a : answers[i]) {
      if (a.status == 503 && a.code == "overloaded" && a.retry_after == "5") {
        ++refused;
        slowest_refusal = std::max(slowest_refusal, a.took);
      } else if (a.status == 200) {
        slowest_deletion = std::max(slowest_deletion, a.took);
      } else {
        ADD_FAILURE() << tenants[i].Slug << " answered " << a.status << " " << a.code
                      << " with Retry-After " << Quote(a.retry_after);
      }
    }
    EXPECT_EQ(answers[i].back().status, 200) << tenants[i].Slug << " never deleted";
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(slowest_refusal, 1s);
  EXPECT_LT(slowest_deletion, 90s);
  size_t listed = 0;
  Clock::duration slowest_listing{};
  for (const Answer& a : listings) {
    listed += a.status == 200;
    slowest_listing = std::max(slowest_listing, a.took);
  }
  EXPECT_GT(listed, 0u);
  EXPECT_EQ(listed, listings.size()) << "listings answered other than 200";
  EXPECT_LT(slowest_listing, 2s);
  EXPECT_EQ(Count("SELECT count(*) FROM tenant"), 0);
}

// Deletions of one tenant at once wait for each other: the first erases
// it, each later one finds it gone (404), and none waits out its bound or
// is told a reconcile pass holds the tenant.
TEST_F(DeletionTest, DeletionsOfOneTenantWaitForEachOther) {
  constexpr int kDeletions = 8;
  auto t = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  Storage(t, "/srv/tenants/acme/blobs");
  auto server = Make(true);
  std::vector<api::DeleteTenantDeploymentResponseObject> answers(kDeletions);
  std::vector<std::thread> deletions;
  for (int i = 0; i < kDeletions; ++i) {
    deletions.emplace_back(
        [&, i] { answers[i] = Delete(*server, t, "acme", Context::WithTimeout(ctx_, 15s)); });
  }
  for (auto& d : deletions) d.join();
  int erased = 0;
  for (const auto& answer : answers) {
    if (answer.index() == 1) {
      ++erased;
      continue;
    }
    auto [status, detail] = ProblemOf(answer);
    EXPECT_EQ(status, 404) << detail;
  }
  EXPECT_EQ(erased, 1);
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"stop acme", "drop acme", "purge acme",
                                                         "revoke acme tenant", "forget " + t.ID}));
  EXPECT_EQ(Count("SELECT count(*) FROM tenant"), 0);
}

// A request that cannot outwait another's work on the tenant is told whose
// work it is.
TEST_F(DeletionTest, ARefusalNamesTheWorkThatHoldsTheTenant) {
  auto t = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  reconcile::testing::Gate forget;
  auto server = Make(true, true, [&](Hooks& hooks) {
    hooks.ForgetBackups = [&](const Context&, const std::string&) -> Status {
      forget.Pass();
      return {};
    };
  });
  api::DeleteTenantDeploymentResponseObject first;
  std::thread deletion([&] { first = Delete(*server, t, "acme"); });
  ASSERT_TRUE(forget.Reached());

  auto [status, detail] = ProblemOf(Delete(*server, t, "acme", Context::WithTimeout(ctx_, 1s)));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(detail,
            "conflict: a deletion of tenant acme is still under way; try the deletion again when "
            "it is done");
  forget.Open();
  deletion.join();
  EXPECT_EQ(first.index(), 1u) << ProblemOf(first).second;
}

// A deletion whose lock is lost half-way (its server session ended) and
// taken at once by another party does not go on without it: it waits for
// the lock, starts over under it and erases everything.
TEST_F(DeletionTest, ADeletionThatLostItsLockTakesItAnewBeforeItGoesOn) {
  auto t = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  Storage(t, "/srv/tenants/acme/blobs");
  reconcile::testing::Gate forget;
  bool held_once = false;
  auto server = Make(true, true, [&](Hooks& hooks) {
    hooks.ForgetBackups = [&, rec = hooks.ForgetBackups](const Context& c,
                                                         const std::string& id) -> Status {
      if (!std::exchange(held_once, true)) forget.Pass();
      return rec(c, id);
    };
  });
  api::DeleteTenantDeploymentResponseObject answer;
  std::thread deletion([&] { answer = Delete(*server, t, "acme"); });
  ASSERT_TRUE(forget.Reached());

  // The deletion's session ends; another party takes the lock at once.
  ASSERT_EQ(testwork::EndHolder(*pool_, ctx_, t.ID), 1);
  auto other = tenant::TenantWorkHold::TryTake(*pool_, ctx_, t.ID);
  ASSERT_TRUE(other && *other);

  forget.Open();
  // The deletion comes to wait for the lock, its tenant's rows still there.
  EXPECT_TRUE(SomeoneAwaitsALock());
  EXPECT_TRUE(Q().tenants.GetTenant(ctx_, t.ID));
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_storage"), 1);
  (*other)->Release();
  deletion.join();

  ASSERT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  EXPECT_EQ(std::get<1>(answer).storage_path, "/srv/tenants/acme");
  // Every step ran again under the lock taken anew.
  EXPECT_EQ(recorder_.calls(),
            (std::vector<std::string>{"stop acme", "drop acme", "purge acme", "revoke acme tenant",
                                      "forget " + t.ID, "stop acme", "drop acme", "purge acme",
                                      "revoke acme tenant", "forget " + t.ID}));
  EXPECT_FALSE(Q().tenants.GetTenant(ctx_, t.ID));
}

// A deletion whose lock is cut each time it takes it gives up, asking to be
// repeated later rather than failing as this host's fault; what it erased
// stays erased, the rows stay, and the repeat finishes the deletion.
TEST_F(DeletionTest, ADeletionThatKeepsLosingItsLockAsksToBeRepeated) {
  auto t = MakeTenant("acme", [](auto& p) { p.State = "active"; });
  Storage(t, "/srv/tenants/acme/blobs");
  std::atomic<bool> cutting = true;
  std::atomic<int> cuts = 0;
  auto server = Make(true, true, [&](Hooks& hooks) {
    hooks.ForgetBackups = [&, rec = hooks.ForgetBackups](const Context& c,
                                                         const std::string& id) -> Status {
      if (cutting) cuts += testwork::EndHolder(*pool_, c, id);
      return rec(c, id);
    };
  });

  auto answer = Delete(*server, t, "acme");
  ASSERT_EQ(answer.index(), 2u);
  const api::Problem& refused = std::get<2>(answer).problem;
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.code, "lock_lost");
  EXPECT_EQ(refused.retry_after, std::chrono::seconds(5));
  EXPECT_EQ(refused.detail,
            "the deletion of tenant acme lost its work lock 3 times, its database session ending "
            "each time; what it erased stays erased: repeat the deletion to finish it");
  EXPECT_EQ(cuts, 3);
  EXPECT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->State, "archived");
  EXPECT_EQ(Count("SELECT count(*) FROM tenant_storage"), 1);

  cutting = false;
  auto repeated = Delete(*server, t, "acme");
  ASSERT_EQ(repeated.index(), 1u) << ProblemOf(repeated).second;
  EXPECT_FALSE(Q().tenants.GetTenant(ctx_, t.ID));
}

// Deletions and archives beside a reconcile pass that has read the tenants,
// both making and dropping tenant databases on the test server; the pass's
// other collaborators are recording fakes.
class DeletionPassTest : public DeletionTest {
 protected:
  void SetUp() override {
    DeletionTest::SetUp();
    if (HasFatalFailure()) return;
    auto settings = testpg::TenantDBSettings("deletion-pass-secret");
    ASSERT_TRUE(settings) << settings.error().Message();
    manager_ = std::make_shared<tenantdb::Manager>(*settings);
    std::random_device rd;
    suffix_ = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
  }

  void TearDown() override {
    for (const auto& slug : slugs_) (void)manager_->DropDatabase(ctx_, "", slug);
    Exec("TRUNCATE tenant, managed_workload CASCADE");
  }

  // A tenant of this test alone (roles are the server's, shared by tests
  // running at once), provisioning unless told. A pass comes to later ones
  // first.
  db::Tenant Tenant(const std::string& stem, const std::string& state = "provisioning") {
    slugs_.push_back(fmt::format("{}-{}-{}", stem, suffix_, slugs_.size()));
    return MakeTenant(slugs_.back(), [&](db::CreateTenantParams& p) { p.State = state; });
  }

  // A reconciler held at the gate of dbs_ once the held tenant's database is
  // ensured; one that rolls active tenants out too when asked.
  std::shared_ptr<reconcile::Reconciler> Reconciler(const db::Tenant& held,
                                                    bool rolls_out = false) {
    dbs_ = std::make_shared<reconcile::testing::HeldDatabases>(manager_, held.Slug);
    reconcile::Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = "registry.example.test/vyr/vyrd:stable";
    cfg.RolloutActiveTenants = rolls_out;
    auto r = reconcile::Reconciler::New(pool_, Q(), fakes_.node, fakes_.routes, fakes_.mail, cfg);
    r->WithTenantDB(dbs_).WithOpenAI(fakes_.openai);
    return r;
  }

  // A server that drops tenant databases for real; with an erasure gate, its
  // deletions wait there before they forget the backups (after the workloads
  // were stopped and the database dropped, before the rows go).
  std::unique_ptr<Server> Deleter(reconcile::testing::Gate* erasure = nullptr) {
    return Make(true, true, [this, erasure](Hooks& hooks) {
      hooks.DropTenantDB = [m = manager_](const Context& c, const std::string& id,
                                          const std::string& slug) {
        return m->DropDatabase(c, id, slug);
      };
      if (erasure) {
        hooks.ForgetBackups = [erasure](const Context&, const std::string&) -> Status {
          erasure->Pass();
          return {};
        };
      }
    });
  }

  // Archives the tenant as a request that ends with `within`.
  api::ArchiveTenantResponseObject Archive(Server& s, const db::Tenant& t, const Context& within) {
    api::ArchiveTenantRequestObject req;
    req.tenant_id = *api::ParseUuid(t.ID);
    auto r = s.ArchiveTenant(Operator(within), req);
    EXPECT_TRUE(r);
    return r ? *r : api::ArchiveTenantResponseObject{};
  }

  // Whether the tenant's database or its role is on the server.
  bool Made(const db::Tenant& t) {
    return reconcile::testing::TenantDatabaseMade(*pool_, ctx_, t.Slug);
  }

  // What the pass asked its other collaborators for the tenant.
  std::vector<std::string> Asked(const db::Tenant& t) {
    std::vector<std::string> out;
    for (const auto& call : fakes_.log->Calls()) {
      if (call.find(t.Slug) != std::string::npos) out.push_back(call);
    }
    return out;
  }

  // A pass held at the held tenant's database, and beside it a request about
  // that tenant: while the pass is held, `ask` is made with a deadline too
  // short to outwait the pass's work and `check_refused` looks at what it
  // left; then `ask` is made in full, which must come to wait for the
  // tenant's work lock before the pass goes on. What the pass ended with and
  // the full request's answer, once both have ended.
  template <typename Answer>
  std::pair<Status, Answer> AskBesideAHeldPass(
      reconcile::Reconciler& r, const std::function<Answer(const Context&)>& ask,
      const std::function<void(const Answer&)>& check_refused) {
    Status step = Fail("the pass did not end");
    std::thread pass([&] { step = r.Step(ctx_); });
    if (dbs_->gate.Reached()) {
      check_refused(ask(Context::WithTimeout(ctx_, 2s)));
    } else {
      ADD_FAILURE() << "the pass never came to the tenant's database";
    }
    Answer answer;
    std::thread request([&] { answer = ask(ctx_); });
    EXPECT_TRUE(SomeoneAwaitsALock());
    dbs_->gate.Open();
    pass.join();
    request.join();
    return {step, answer};
  }

  // The refusal of a request that could not outwait the pass's work on the
  // tenant.
  static std::pair<int, std::string> Outlasted(const db::Tenant& t, std::string_view request) {
    return {409, fmt::format("conflict: a reconcile pass is still working on tenant {}; try the "
                             "{} again when the pass is done",
                             t.Slug, request)};
  }

  std::string State(const db::Tenant& t) {
    auto row = Q().tenants.GetTenant(ctx_, t.ID);
    return row ? row->State : "gone";
  }

  reconcile::testing::Fakes fakes_;
  std::shared_ptr<tenantdb::Manager> manager_;
  std::shared_ptr<reconcile::testing::HeldDatabases> dbs_;
  std::string suffix_;
  std::vector<std::string> slugs_;
};

// A pass that read a tenant and is held at another tenant's database while
// the tenant is deleted: whether the deletion has answered by the time the
// pass comes to the tenant or is still under way (its database dropped, its
// rows not yet gone), the pass makes nothing for it again.
TEST_F(DeletionPassTest, APassMakesNothingAgainForATenantDeletedAfterItWasRead) {
  for (bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "deletion under way" : "deletion answered");
    fakes_.log->Clear();
    auto doomed = Tenant("doomed");
    auto held = Tenant("held");
    auto r = Reconciler(held);
    reconcile::testing::Gate erasure;
    auto server = Deleter(under_way ? &erasure : nullptr);

    Status step = Fail("the pass did not end");
    std::thread pass([&] { step = r->Step(ctx_); });
    EXPECT_TRUE(dbs_->gate.Reached());
    api::DeleteTenantDeploymentResponseObject answer;
    std::thread deletion([&] { answer = Delete(*server, doomed, doomed.Slug); });
    if (under_way) {
      EXPECT_TRUE(erasure.Reached());
    } else {
      deletion.join();
    }
    dbs_->gate.Open();
    pass.join();
    erasure.Open();
    if (deletion.joinable()) deletion.join();

    EXPECT_TRUE(step) << step.error().Message();
    EXPECT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
    EXPECT_FALSE(Made(doomed));
    EXPECT_EQ(Asked(doomed), std::vector<std::string>{});
    EXPECT_EQ(State(doomed), "gone");
    EXPECT_EQ(State(held), "active");
    EXPECT_TRUE(Made(held));
  }
}

// A pass whose lock on a tenant is lost half-way (its server session ended)
// while the tenant is deleted stops before its next step: the tenant's
// database and login role, dropped by the deletion, are not made again, and
// nothing more is asked for the tenant but the removal of what a step under
// way when the lock went could still have made.
TEST_F(DeletionPassTest, APassThatLostItsLockMakesNothingForATenantDeletedMeanwhile) {
  auto doomed = Tenant("doomed");
  // A reseed's backup comes before its database: the pass is held there.
  Exec("UPDATE tenant SET reseed_requested_at = 1 WHERE id = $1", dbx::Args(doomed.ID));
  auto r = Reconciler(doomed);
  r->WithBackups(fakes_.backups);
  reconcile::testing::Gate backup;
  fakes_.backups->before = [&](const std::string& entry) {
    if (entry == "BackupRunner.PreImportBackup " + doomed.ID) backup.Pass();
  };
  auto server = Deleter();

  Status step = Fail("the pass did not end");
  std::thread pass([&] { step = r->Step(ctx_); });
  ASSERT_TRUE(backup.Reached());
  ASSERT_EQ(testwork::EndHolder(*pool_, ctx_, doomed.ID), 1);
  // The deletion takes the lock at once and erases the tenant.
  auto answer = Delete(*server, doomed, doomed.Slug);
  ASSERT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  fakes_.log->Clear();
  backup.Open();
  pass.join();

  ASSERT_FALSE(step);
  EXPECT_NE(step.error().Message().find("the work lock on tenant " + doomed.ID + " was lost"),
            std::string::npos)
      << step.error().Message();
  EXPECT_FALSE(Made(doomed));
  EXPECT_EQ(Asked(doomed),
            (std::vector<std::string>{"NodeRunner.Stop " + doomed.Slug,
                                      "OpenAIIssuer.RevokeUnrecorded " + doomed.Slug}));
  EXPECT_EQ(State(doomed), "gone");
}

// A deletion of the tenant a pass is working on waits for that work: one
// that cannot wait long enough is refused with a conflict and erases
// nothing; one that can answers once the work is done and removes what it
// made.
TEST_F(DeletionPassTest, ADeletionWaitsForThePassWorkingOnItsTenant) {
  auto busy = Tenant("busy");
  auto r = Reconciler(busy);
  auto server = Deleter();

  auto [step, answer] = AskBesideAHeldPass<api::DeleteTenantDeploymentResponseObject>(
      *r, [&](const Context& within) { return Delete(*server, busy, busy.Slug, within); },
      [&](const auto& refused) {
        EXPECT_EQ(ProblemOf(refused), Outlasted(busy, "deletion"));
        EXPECT_TRUE(recorder_.calls().empty());
        EXPECT_EQ(State(busy), "provisioning");
      });

  EXPECT_TRUE(step) << step.error().Message();
  EXPECT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  // The pass's work ran whole, then the deletion removed what it made.
  EXPECT_EQ(fakes_.log->With("NodeRunner.StartTenant " + busy.Slug).size(), 1u);
  EXPECT_FALSE(Made(busy));
  EXPECT_EQ(State(busy), "gone");
  EXPECT_EQ(recorder_.calls(),
            (std::vector<std::string>{"stop " + busy.Slug, "purge " + busy.Slug,
                                      "revoke " + busy.Slug + " tenant", "forget " + busy.ID}));
}

// An archive of the tenant a pass is rolling to a new generation waits for
// that work: one that cannot wait long enough is refused with a conflict and
// leaves the tenant as it was; one that can answers once the work has run
// whole, and no pass makes anything for the archived tenant after it.
TEST_F(DeletionPassTest, AnArchiveWaitsForThePassWorkingOnItsTenant) {
  auto busy = Tenant("busy", "active");
  auto r = Reconciler(busy, true);
  auto server = Make(true);
  const std::string started = "NodeRunner.StartTenant " + busy.Slug;

  size_t started_when_answered = 0;
  auto [step, answer] = AskBesideAHeldPass<api::ArchiveTenantResponseObject>(
      *r,
      [&](const Context& within) {
        auto answered = Archive(*server, busy, within);
        started_when_answered = fakes_.log->With(started).size();
        return answered;
      },
      [&](const auto& refused) {
        EXPECT_EQ(ProblemOf(refused), Outlasted(busy, "archive"));
        EXPECT_EQ(State(busy), "active");
      });

  EXPECT_TRUE(step) << step.error().Message();
  ASSERT_EQ(answer.index(), 1u) << ProblemOf(answer).second;
  EXPECT_EQ(std::get<1>(answer).state, "archived");
  // The new generation had started before the archive answered.
  EXPECT_EQ(started_when_answered, 1u);
  EXPECT_EQ(fakes_.log->With(started).size(), 1u);
  EXPECT_EQ(State(busy), "archived");
  EXPECT_EQ(AuditActions(busy.ID), (std::vector<std::string>{"tenant.archive"}));

  // Its database gone, a later pass makes none again, nor anything else: what
  // runs of the archived tenant is stopped once, by the held pass itself when
  // the archive was recorded before it came to the tenants to stop, or else by
  // the next.
  ASSERT_TRUE(manager_->DropDatabase(ctx_, busy.ID, busy.Slug));
  step = r->Step(ctx_);
  EXPECT_TRUE(step) << step.error().Message();
  EXPECT_FALSE(Made(busy));
  EXPECT_EQ(fakes_.log->With("NodeRunner.Stop " + busy.Slug).size(), 1u);
  fakes_.log->Clear();
  step = r->Step(ctx_);
  EXPECT_TRUE(step) << step.error().Message();
  EXPECT_FALSE(Made(busy));
  EXPECT_EQ(Asked(busy), std::vector<std::string>{});
  EXPECT_EQ(State(busy), "archived");
}

}  // namespace
}  // namespace steerd::handlers::testing
