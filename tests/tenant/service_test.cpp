/*
 * Exercises the tenant service against a real Postgres database: creation, paging, updates, state
 * moves, archiving, image pins, reseeding, mail and deletion, then the erasing of tenants by
 * policy. The first fixture wraps the calls in helpers that report a failure and return a fallback
 * value, and the second builds on it with outside cleanup steps that merely record their calls.
 * Tests seed rows through the service, the row helpers or plain SQL, act, and then read the stored
 * rows back, so a refusal must also prove that it changed nothing. Races are staged with threads,
 * row locks and advisory locks, and those tests depend on the order in which locks are taken and
 * released.
 */
#include "tenant/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "dbx/tx.h"
#include "naming/workload_instance.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"
#include "tenant/lifecycle.h"
#include "tenant/work_lock.h"

namespace steerd::tenant {
namespace {

// Runs fn(0) .. fn(n-1) on n threads at once and collects their results.
template <typename Fn>
std::vector<Result<db::Tenant>> RunConcurrently(int n, Fn fn) {
  // Each slot starts as a failure, so one that its thread never filled is reported instead of
  // passing as a tenant. The vector gets its full size here and is not resized later, which lets
  // the threads write their own elements without a lock.
  std::vector<Result<db::Tenant>> results(n, Fail("not run"));
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. The results and the
  // function are captured by reference, which holds because the threads are joined before this
  // function returns.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = fn(i); });
  for (auto& t : threads) t.join();
  return results;
}

// The tunnel addresses of the tenants; every result must be a tenant with one.
std::set<std::string> TunnelAddresses(const std::vector<Result<db::Tenant>>& results) {
  // A set folds equal addresses together, so six tenants where two share one would yield five
  // entries. Callers detect duplicates by comparing the size or the contents.
  std::set<std::string> addresses;
  for (const auto& r : results) {
    // The streamed message is evaluated only when the check fails, so the error is not read from a
    // successful result. The same pattern is used throughout these tests.
    EXPECT_TRUE(r) << r.error().Message();
    if (r && r->TunnelIp) addresses.insert(*r->TunnelIp);
    if (r) {
      EXPECT_TRUE(r->TunnelIp) << r->Slug;
    }
  }
  return addresses;
}

// Base fixture for the service tests; the context and the connection pool are inherited. The Must
// helpers use EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in
// a function that returns one.
class TenantServiceTest : public testrows::TenantTablesTest {
 protected:
  // Builds a separate service on each call over the shared pool, so threads can each have their
  // own.
  Service NewService() { return Service(pool_, db::New(*pool_), "example.test"); }

  db::Tenant MustCreate(const std::string& slug, const std::string& kind = "") {
    auto t = NewService().Create(ctx_, CreateInput{slug, "Tenant " + slug, kind});
    EXPECT_TRUE(t) << t.error().Message();
    // On failure the test goes on with an empty tenant, whose ID matches no created row, so later
    // checks may fail as well; the first reported failure is the one to read.
    return t ? *t : db::Tenant{};
  }

  db::Tenant MustGet(const std::string& id) {
    auto t = NewService().Get(ctx_, id);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : db::Tenant{};
  }

  int64_t Count(std::string_view table, std::string_view column, const std::string& value) {
    auto n = testrows::Count(*pool_, table, column, value);
    EXPECT_TRUE(n) << n.error().Message();
    // No real count is negative, so a failed query cannot satisfy a later comparison with 0 or 1.
    return n ? *n : -1;
  }

  std::string MustSeed(Result<std::string> id) {
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
};

TEST_F(TenantServiceTest, CreateWritesAProvisioningTenant) {
  auto svc = NewService();
  auto t = svc.Create(ctx_, CreateInput{"acme", "Acme Inc", ""});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Slug, "acme");
  EXPECT_EQ(t->DisplayName, "Acme Inc");
  EXPECT_EQ(t->State, "provisioning");
  // The hosting kind was passed as an empty string and is stored as "hosted". It is a separate
  // field from Kind, which is "tenant" here.
  EXPECT_EQ(t->HostingKind, "hosted");
  EXPECT_EQ(t->Kind, "tenant");
  EXPECT_EQ(t->Branch, std::nullopt);
  EXPECT_EQ(t->SeedOnBoot, 0);
  EXPECT_EQ(t->Ephemeral, 0);
  EXPECT_EQ(t->PublicHost, std::nullopt);
  EXPECT_EQ(t->TunnelIp, std::nullopt);
  EXPECT_GT(t->CreatedAt, 0);
  EXPECT_EQ(t->CreatedAt, t->UpdatedAt);
  // Compares the whole row, so what Create returns must match what a later read finds, timestamps
  // included.
  EXPECT_EQ(MustGet(t->ID), *t);
}

TEST_F(TenantServiceTest, CreateRefusals) {
  MustCreate("acme");
  auto svc = NewService();

  // The leading space is deliberate: the hosting kind is matched exactly and not trimmed, and the
  // message quotes the value so that the space shows.
  auto kind = svc.Create(ctx_, CreateInput{"other", "Other", " hosted"});
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().Is(ErrorKind::kValidation));
  EXPECT_EQ(kind.error().Message(), "validation failed: unknown hostingKind \" hosted\"");

  auto taken = svc.Create(ctx_, CreateInput{"acme", "Again", "self_host"});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(taken.error().Message(), "conflict: slug \"acme\" already in use");

  auto page = svc.List(ctx_, std::nullopt, 10, 0);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 1);
  // The refused self-hosted creation gave its address back.
  EXPECT_EQ(MustCreate("edge-site", "self_host").TunnelIp, "10.79.1.2");
}

TEST_F(TenantServiceTest, CreateRefusesASharedWorkloadInstance) {
  // A long slug is shortened to its head and a hash; a short slug spelled
  // like that shortened name would share the first one's units and storage.
  MustCreate("abcdefghijklmnopqrstuvwx");
  // The 24-letter slug above has an instance name of 14 letters, a dash and 8 hex digits, 23
  // characters in all. This slug is spelled the same and short enough to be its own instance name,
  // so the slugs differ while the instance names collide.
  auto clash = NewService().Create(ctx_, CreateInput{"abcdefghijklmn-93b0cabf", "Clash", ""});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(clash.error().Message(),
            "conflict: slug \"abcdefghijklmn-93b0cabf\" has the workload instance name "
            "\"abcdefghijklmn-93b0cabf\" of tenant \"abcdefghijklmnopqrstuvwx\"");
  EXPECT_EQ(Count("tenant", "slug", "abcdefghijklmn-93b0cabf"), 0);
}

TEST_F(TenantServiceTest, ConcurrentCreationsOfOneInstanceNameLetOneWin) {
  // Each round races a long slug against the short slug its instance name
  // is spelled as; the check must see the other's row or wait for it.
  for (int round = 0; round < 5; ++round) {
    // 23 letters and the round's digit make 24 characters, the length that is shortened in the
    // test above. The changing digit gives each round a new long slug, so rows left by earlier
    // rounds do not decide the race.
    const std::string long_slug = "abcdefghijklmnopqrstuvw" + std::to_string(round);
    const std::string short_slug = naming::WorkloadInstance(long_slug);
    auto results = RunConcurrently(2, [&](int i) {
      return NewService().Create(ctx_, {i == 0 ? long_slug : short_slug, "Racer", ""});
    });
    // The two flags differ only when exactly one creation succeeded; two winners or two losers
    // would make them equal.
    EXPECT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    for (const auto& r : results) {
      if (!r) {
        // The loser must get the ordinary conflict, not a raw database or lock error.
        EXPECT_TRUE(r.error().Is(ErrorKind::kConflict)) << r.error().Message();
      }
    }
  }
}

TEST_F(TenantServiceTest, GetAndListAndUnknownIds) {
  auto svc = NewService();
  auto missing = svc.Get(ctx_, "0190a4b2-0000-7000-8000-000000000099");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), "not found: tenant 0190a4b2-0000-7000-8000-000000000099");

  for (const char* slug : {"t1", "t2", "t3"}) MustCreate(slug);
  // Moves one of the four tenants out of "provisioning", so the filtered listing below has a row
  // to leave out: 4 in total, 3 provisioning.
  auto active = svc.Transition(ctx_, MustCreate("t4").ID, TenantState("active"));
  ASSERT_TRUE(active) << active.error().Message();

  // The limit is 2 and the offset 1. Total still counts all 4 matches, while the page holds 2;
  // with the two arguments swapped it would hold 1.
  auto page = svc.List(ctx_, std::nullopt, 2, 1);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 4);
  EXPECT_EQ(page->Tenants.size(), 2u);
  auto provisioning = svc.List(ctx_, std::string("provisioning"), 10, 0);
  ASSERT_TRUE(provisioning) << provisioning.error().Message();
  EXPECT_EQ(provisioning->Total, 3);
  EXPECT_EQ(provisioning->Tenants.size(), 3u);

  auto key = svc.SetWgPublicKey(ctx_, "0190a4b2-0000-7000-8000-000000000099", "k");
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrorKind::kNotFound));
  // Even an update that changes nothing must look the tenant up, so an unknown id is reported and
  // not taken as a success.
  auto update = svc.Update(ctx_, "0190a4b2-0000-7000-8000-000000000099", UpdateInput{});
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().Is(ErrorKind::kNotFound));
}

TEST_F(TenantServiceTest, ConcurrentSelfHostedCreationsGetDistinctAddresses) {
  constexpr int kCreators = 6;
  // One service per call: each creation runs its own transaction on its own
  // connection.
  auto results = RunConcurrently(kCreators, [&](int i) {
    return NewService().Create(ctx_, CreateInput{"site-" + std::to_string(i), "Site", "self_host"});
  });
  std::set<std::string> want;
  for (int n = 2; n < 2 + kCreators; ++n) want.insert("10.79.1." + std::to_string(n));
  EXPECT_EQ(TunnelAddresses(results), want);
}

TEST_F(TenantServiceTest, ConcurrentMovesToSelfHostingGetDistinctAddresses) {
  constexpr int kMovers = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kMovers; ++i) ids.push_back(MustCreate("moved-" + std::to_string(i)).ID);
  auto results = RunConcurrently(kMovers, [&](int i) {
    // The first field is the display name and the second the hosting kind; an unset field is left
    // as it was.
    return NewService().Update(ctx_, ids[i], UpdateInput{std::nullopt, std::string("self_host")});
  });
  // The tenants exist as hosted ones beforehand, so the race is over the address alone. Six
  // distinct entries mean that no two moves chose the same one.
  EXPECT_EQ(TunnelAddresses(results).size(), static_cast<size_t>(kMovers));
}

TEST_F(TenantServiceTest, FullTunnelNetworkFailsCleanly) {
  // Plain SQL takes every address from .2 to .254, since generate_series includes both ends: 253
  // rows. Address .1 is left out, and the creation below still finds nothing free, so .1 is not
  // handed out.
  auto filled = pool_->ExecContext(
      ctx_,
      "INSERT INTO tenant (id, slug, display_name, state, hosting_kind, kind, created_at, "
      "updated_at, tunnel_ip) SELECT gen_random_uuid(), 'site-' || n, 'Site', 'active', "
      "'self_host', 'tenant', 1, 1, '10.79.1.' || n FROM generate_series(2, 254) AS n");
  ASSERT_TRUE(filled) << filled.error().Message();

  auto svc = NewService();
  auto full = svc.Create(ctx_, CreateInput{"one-more", "One more", "self_host"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "no free address left in 10.79.1.0/24");
  // The failed creation must leave no tenant row without an address behind.
  EXPECT_EQ(Count("tenant", "slug", "one-more"), 0);

  // A hosted tenant needs no address, and nothing was left locked.
  EXPECT_EQ(MustCreate("hosted-one").TunnelIp, std::nullopt);
  // Switching a hosted tenant to self-hosting fails the same way, unchanged.
  const auto hosted = MustGet(MustCreate("hosted-two").ID);
  auto moved = svc.Update(ctx_, hosted.ID, UpdateInput{std::nullopt, std::string("self_host")});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "no free address left in 10.79.1.0/24");
  // Whole-row equality also covers the hosting kind and the update time, so the failed switch may
  // not write even part of its change.
  EXPECT_EQ(MustGet(hosted.ID), hosted);
}

TEST_F(TenantServiceTest, UpdateKeepsGivesUpAndRetakesTheTunnelAddress) {
  auto svc = NewService();
  const auto site = MustCreate("site", "self_host");
  ASSERT_EQ(site.TunnelIp, "10.79.1.2");
  // Sets a key now so that the move to hosted and back can show that the key outlives the address.
  ASSERT_TRUE(svc.SetWgPublicKey(ctx_, site.ID, "wg-key="));

  auto renamed = svc.Update(ctx_, site.ID, UpdateInput{std::string("Site B"), std::nullopt});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->DisplayName, "Site B");
  EXPECT_EQ(renamed->HostingKind, "self_host");
  // A change of name alone must not allocate again, or the site's tunnel would move to another
  // address.
  EXPECT_EQ(renamed->TunnelIp, "10.79.1.2");

  auto hosted = svc.Update(ctx_, site.ID, UpdateInput{std::nullopt, std::string("hosted")});
  ASSERT_TRUE(hosted) << hosted.error().Message();
  EXPECT_EQ(hosted->DisplayName, "Site B");
  EXPECT_EQ(hosted->TunnelIp, std::nullopt);
  // Moving to hosted gives up the address but keeps the key.
  EXPECT_EQ(hosted->WgPublicKey, "wg-key=");

  MustCreate("other", "self_host");  // takes .2 meanwhile
  auto back = svc.Update(ctx_, site.ID, UpdateInput{std::nullopt, std::string("self_host")});
  ASSERT_TRUE(back) << back.error().Message();
  // A former address is not reserved. The other tenant took .2, so the returning site gets the
  // next free one, .3.
  EXPECT_EQ(back->TunnelIp, "10.79.1.3");

  auto bad = svc.Update(ctx_, site.ID, UpdateInput{std::nullopt, std::string("cloud")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kValidation));
  // The refused kind leaves the stored hosting kind as it was.
  EXPECT_EQ(MustGet(site.ID).HostingKind, "self_host");

  // An empty key clears the column to null; it is not stored as an empty string.
  auto cleared = svc.SetWgPublicKey(ctx_, site.ID, "");
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(cleared->WgPublicKey, std::nullopt);
}

TEST_F(TenantServiceTest, TransitionFollowsTheStateMachine) {
  auto svc = NewService();
  // One row of the table: the state asked for, the expected refusal, and the state the tenant must
  // have afterwards.
  struct Step {
    const char* target;
    ErrorKind refusal;  // kNone: allowed
    const char* state_after;
  };
  // The steps share one tenant, so each starts from the state the previous one left, and inserting
  // or reordering a row changes what the later ones test. For example, "active" is a conflict
  // after "archived", yet "failed" is allowed from there. "sleeping" is no state at all, so it is
  // a validation error and not a conflict.
  const std::vector<Step> steps = {
      {"suspended", ErrorKind::kConflict, "provisioning"},
      {"active", ErrorKind::kNone, "active"},
      {"provisioning", ErrorKind::kConflict, "active"},
      {"sleeping", ErrorKind::kValidation, "active"},
      {"suspended", ErrorKind::kNone, "suspended"},
      {"active", ErrorKind::kNone, "active"},
      {"failed", ErrorKind::kNone, "failed"},
      {"provisioning", ErrorKind::kNone, "provisioning"},
      {"active", ErrorKind::kNone, "active"},
      {"archived", ErrorKind::kNone, "archived"},
      {"active", ErrorKind::kConflict, "archived"},
      {"failed", ErrorKind::kNone, "failed"},
  };
  const auto t = MustCreate("moving");
  for (const auto& step : steps) {
    auto moved = svc.Transition(ctx_, t.ID, TenantState(step.target));
    if (step.refusal == ErrorKind::kNone) {
      EXPECT_TRUE(moved) << step.target << ": " << moved.error().Message();
    } else {
      ASSERT_FALSE(moved) << step.target;
      EXPECT_TRUE(moved.error().Is(step.refusal)) << step.target << ": " << moved.error().Message();
    }
    // Read back after refusals too, since a refused move must leave the row alone.
    EXPECT_EQ(MustGet(t.ID).State, step.state_after) << "after " << step.target;
  }
  auto missing =
      svc.Transition(ctx_, "0190a4b2-0000-7000-8000-000000000099", TenantState("active"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

// A suspend that read "active" while an archive was landing must not write
// over the archive: the row is held by a transaction that archives it while
// the suspend waits to write.
TEST_F(TenantServiceTest, AMoveNeverOverwritesAStateItDidNotCheck) {
  auto svc = NewService();
  const auto t = MustCreate("racing");
  ASSERT_TRUE(svc.Transition(ctx_, t.ID, TenantState("active")));
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  // A row lock taken with FOR UPDATE does not block plain reads. The suspend can therefore still
  // read "active" and gets stuck only at its own UPDATE, which is the gap this test needs.
  ASSERT_TRUE(
      (*tx)->ExecContext(ctx_, "SELECT 1 FROM tenant WHERE id = $1 FOR UPDATE", dbx::Args(t.ID)));
  std::thread suspend_thread;
  // The thread writes this by reference, so it is declared before the thread starts and read only
  // after the join.
  Result<db::Tenant> suspended = Fail("not run");
  suspend_thread = std::thread(
      [&] { suspended = NewService().Transition(ctx_, t.ID, TenantState("suspended")); });
  // Until the suspend waits on the row.
  bool waiting = false;
  // Polls up to 500 times with a pause of 10 ms, so it gives up after about five seconds.
  for (int i = 0; i < 500 && !waiting; ++i) {
    // The poll's own text contains the searched words too, but its session is running and not
    // waiting on a lock, so it does not count itself.
    auto n = pool_->QueryRowContext(
        ctx_,
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
        "AND query LIKE '%UPDATE tenant SET state%'");
    waiting = n && n->Text(0) != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting);
  // Runs in the transaction that holds the row lock, so it does not wait. The commit that follows
  // releases the lock and lets the suspend go on against an archived row.
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "UPDATE tenant SET state = 'archived' WHERE id = $1",
                                 dbx::Args(t.ID)));
  ASSERT_TRUE((*tx)->Commit(ctx_));
  suspend_thread.join();
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(ErrorKind::kConflict)) << suspended.error().Message();
  EXPECT_EQ(MustGet(t.ID).State, "archived");
}

TEST_F(TenantServiceTest, ArchivingATenantArchivesItsCopies) {
  auto svc = NewService();
  const auto source = MustCreate("source");
  ASSERT_TRUE(svc.Transition(ctx_, source.ID, TenantState("active")));
  const std::string backup = MustSeed(testrows::Backup(*pool_, source.ID));
  const std::string live =
      MustSeed(testrows::Copy(*pool_, "copy-live", source.ID, backup, "active", 10));
  // Seeded second but with the lower number, 5 against 10. The listing below puts this copy first,
  // so the order follows neither insertion nor slug.
  const std::string old =
      MustSeed(testrows::Copy(*pool_, "copy-old", source.ID, backup, "archived", 5));

  auto copies = svc.SnapshotsOf(ctx_, source.ID);
  ASSERT_TRUE(copies) << copies.error().Message();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[0].Slug, "copy-old");
  EXPECT_EQ((*copies)[1].Slug, "copy-live");

  // A single move of the source must also archive its live copy, and the copy that was already
  // archived must not make it fail.
  auto archived = svc.Transition(ctx_, source.ID, TenantState("archived"));
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_EQ(archived->State, "archived");
  EXPECT_EQ(MustGet(live).State, "archived");
  EXPECT_EQ(MustGet(old).State, "archived");

  // With no live copy left, archiving again succeeds and returns an empty list; it is not an
  // error.
  auto again = svc.ArchiveSnapshotsOf(ctx_, source.ID, "archive");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());
}

// An archive refused once its wait for the tenant's work lock, held by work
// that cannot be told, has ended says what ended it: the wait's bound (its
// statement bound here), or the caller's deadline cutting the wait short,
// when the time it waited says nothing.
TEST_F(TenantServiceTest, ARefusalAfterTheWaitForTheWorkLockSaysWhatEndedIt) {
  auto svc = NewService();
  const auto t = MustCreate("held");
  // The advisory lock below belongs to a database session, so this connection has to stay checked
  // out for the whole test. Giving it up would end the wait being tested.
  auto other = pool_->AcquireForHold(ctx_);
  ASSERT_TRUE(other) << other.error().Message();
  // The number and the hash of the tenant id form the lock key and must match the one the archive
  // waits on. Otherwise the archive would not be held up and would succeed.
  ASSERT_TRUE(
      other->ExecContext(ctx_, "SELECT pg_advisory_lock(7903, hashtext($1))", dbx::Args(t.ID)));
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds statement_bound;  // zero: none
    milliseconds deadline;         // zero: none
    std::string says;
  };
  // In the second case the 1 s bound runs out before the 4 s deadline, so the message must name
  // the bound. In the third there is no bound and the 300 ms deadline ends the wait, so the
  // message gives no duration.
  const std::vector<Case> cases = {
      {"its bound", milliseconds(1000), milliseconds(0),
       "tenant held was held by other work for 1 s; try the archive again"},
      {"its bound, before a deadline", milliseconds(1000), milliseconds(4000),
       "tenant held was held by other work for 1 s; try the archive again"},
      {"a deadline within the wait", milliseconds(0), milliseconds(300),
       "tenant held was still held by other work when the request ran out of time; try the "
       "archive again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection for holds left idle, as a busy daemon has, so that the
    // short deadline is spent on the wait, not on connecting.
    {
      // Uses a fresh id so that this hold does not wait on the lock taken above, and ends with the
      // block, before the archive starts.
      auto warm = TenantWorkHold::Take(*pool_, ctx_, NewID());
      ASSERT_TRUE(warm) << warm.error().Message();
    }
    // Each case starts from a copy of the fixture's context, so the limits of one case do not
    // carry over to the next.
    Context ctx = ctx_;
    if (c.statement_bound.count()) ctx = Context::WithStatementTimeout(ctx, c.statement_bound);
    if (c.deadline.count()) ctx = Context::WithTimeout(ctx, c.deadline);
    auto refused = svc.ArchiveHeld(ctx, t, "archive");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorKind::kConflict)) << refused.error().Message();
    EXPECT_EQ(refused.error().Message(), "conflict: " + c.says);
    // A refusal after the wait must leave the tenant's state unwritten.
    EXPECT_EQ(MustGet(t.ID).State, "provisioning");
  }
}

TEST_F(TenantServiceTest, ImagePin) {
  auto svc = NewService();
  const auto bare = MustCreate("bare");
  // The pin is kept on the deployment and not on the tenant, so a tenant without a deployment row
  // gets "not found" although the tenant itself exists.
  auto none = svc.SetImagePin(ctx_, bare.ID, "img:2");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(none.error().Message(), "not found: deployment for tenant " + bare.ID);

  const auto t = MustCreate("pinned");
  ASSERT_TRUE(testrows::Dependants(*pool_, t.ID, t.Slug));
  // Surrounding blanks and the line break are trimmed before the pin is stored, as from a pasted
  // value. The pin leaves DesiredImage at the seeded "img:1".
  auto pinned = svc.SetImagePin(ctx_, t.ID, "  registry.test/vyrd:1.2.3 \n");
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->ImagePin, "registry.test/vyrd:1.2.3");
  EXPECT_EQ(pinned->DesiredImage, "img:1");

  // A pin of blanks alone is empty once trimmed, and an empty pin clears the column to null.
  auto unpinned = svc.SetImagePin(ctx_, t.ID, "   ");
  ASSERT_TRUE(unpinned) << unpinned.error().Message();
  EXPECT_EQ(unpinned->ImagePin, std::nullopt);
  auto read = svc.Deployment(ctx_, t.ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, *unpinned);
}

TEST_F(TenantServiceTest, ReseedDropsBackupsAndArchivesCopies) {
  auto svc = NewService();
  const auto t = MustCreate("reseed-me");
  ASSERT_TRUE(svc.Transition(ctx_, t.ID, TenantState("active")));
  const std::string backup = MustSeed(testrows::Backup(*pool_, t.ID));
  // The drill refers to the backup, so the reseed has to remove rows that depend on the backup as
  // well as the backup itself.
  MustSeed(testrows::Drill(*pool_, t.ID, backup));
  const std::string copy = MustSeed(testrows::Copy(*pool_, "reseed-copy", t.ID, backup));

  auto reseeded = svc.RequestReseed(ctx_, t.ID);
  ASSERT_TRUE(reseeded) << reseeded.error().Message();
  EXPECT_EQ(reseeded->State, "provisioning");
  ASSERT_TRUE(reseeded->ReseedRequestedAt);
  // Both times must be the same value, not two readings of the clock.
  EXPECT_EQ(*reseeded->ReseedRequestedAt, reseeded->UpdatedAt);
  EXPECT_EQ(Count("backup", "tenant_id", t.ID), 0);
  EXPECT_EQ(Count("restore_drill", "tenant_id", t.ID), 0);
  EXPECT_EQ(Count("snapshot_instance", "source_tenant_id", t.ID), 0);
  // The copy's own tenant row stays, archived; what went is the snapshot_instance row that tied it
  // to its source.
  EXPECT_EQ(MustGet(copy).State, "archived");

  ASSERT_TRUE(svc.Transition(ctx_, t.ID, TenantState("active")));
  ASSERT_TRUE(svc.Transition(ctx_, t.ID, TenantState("archived")));
  // An archived tenant is refused, so a reseed request cannot bring it back to "provisioning".
  auto refused = svc.RequestReseed(ctx_, t.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(refused.error().Message(),
            "conflict: tenant reseed-me is archived; there is nothing to reseed");
  EXPECT_EQ(MustGet(t.ID).State, "archived");
}

TEST_F(TenantServiceTest, DeletePermanentRemovesEveryRow) {
  auto svc = NewService();
  // The tenant to delete is itself a copy of another tenant, and has
  // backups, drills, and a row in every per-tenant table.
  const auto source = MustCreate("origin");
  const std::string source_backup = MustSeed(testrows::Backup(*pool_, source.ID));
  // The id returned here is that of the copy's own tenant row, so it can be deleted like any other
  // tenant.
  const std::string id = MustSeed(testrows::Copy(*pool_, "doomed", source.ID, source_backup));
  ASSERT_TRUE(testrows::Dependants(*pool_, id, "doomed"));
  const std::string backup = MustSeed(testrows::Backup(*pool_, id));
  MustSeed(testrows::Drill(*pool_, id, backup));
  // Taken before the deletion, because DeletePermanent returns the tenant as it was and the row is
  // gone afterwards.
  const auto before = MustGet(id);

  auto deleted = svc.DeletePermanent(ctx_, id);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(*deleted, before);
  for (const char* table : {"snapshot_instance", "restore_drill", "backup", "tenant_mail",
                            "tenant_auth", "tenant_openai_credential", "tenant_route",
                            "tenant_storage", "tenant_deployment", "managed_workload"}) {
    EXPECT_EQ(Count(table, "tenant_id", id), 0) << table;
  }
  // Revisions are found by container name and not by tenant id, so they need a check of their own;
  // the loop above cannot cover this table.
  EXPECT_EQ(Count("workload_revision", "container_name", "vyr-tenant-a@doomed.service"), 0);
  EXPECT_EQ(Count("tenant", "id", id), 0);
  // The source and its backup stay.
  EXPECT_EQ(Count("tenant", "id", source.ID), 1);
  EXPECT_EQ(Count("backup", "id", source_backup), 1);

  auto again = svc.DeletePermanent(ctx_, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound));
}

TEST_F(TenantServiceTest, DeletePermanentRefusedWhileCopiesExist) {
  auto svc = NewService();
  const auto t = MustCreate("keeper");
  const std::string backup = MustSeed(testrows::Backup(*pool_, t.ID));
  // An archived copy blocks the deletion as much as an active one. The message lists the copies by
  // their seeded numbers, 1 before 2, and not by slug, which would put keeper-trial first.
  MustSeed(testrows::Copy(*pool_, "keeper-view", t.ID, backup, "archived", 1));
  MustSeed(testrows::Copy(*pool_, "keeper-trial", t.ID, backup, "active", 2));

  auto refused = svc.DeletePermanent(ctx_, t.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(refused.error().Message(),
            "conflict: tenant keeper still has snapshot instances (keeper-view, keeper-trial); "
            "tear them down first");
  EXPECT_EQ(Count("tenant", "id", t.ID), 1);
  // The refusal comes with nothing removed: the backup that the copies were made from must still
  // be there.
  EXPECT_EQ(Count("backup", "id", backup), 1);
}

// A tenant's address is made once, under the service's mail domain, and
// changed field by field.
TEST_F(TenantServiceTest, MailIsAllocatedOnceAndUpdatedFieldByField) {
  Service svc(pool_, db::New(*pool_), "example.test", "", "mail.test");
  auto t = MustCreate("post");
  auto unknown = svc.AllocateMail(ctx_, NewID(), {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrorKind::kNotFound));
  // The tenant exists here but has no mail row yet, which is "not found" just as an unknown tenant
  // is.
  auto none = svc.Mail(ctx_, t.ID);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound));

  auto mail = svc.AllocateMail(ctx_, t.ID, MailInput{"ops@acme.test", true});
  ASSERT_TRUE(mail) << mail.error().Message();
  EXPECT_EQ(mail->Address, "post@mail.test");
  EXPECT_EQ(mail->ForwardTo, "ops@acme.test");
  EXPECT_EQ(mail->IngestEnabled, 1);
  EXPECT_EQ(mail->Status, "active");
  auto again = svc.AllocateMail(ctx_, t.ID, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kConflict));

  // An unset forward address and an empty last field leave the stored values alone, while an
  // explicit false is written. So only IngestEnabled changes, from 1 to 0.
  auto kept = svc.UpdateMail(ctx_, t.ID, MailUpdate{std::nullopt, false, ""});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->ForwardTo, "ops@acme.test");
  EXPECT_EQ(kept->IngestEnabled, 0);
  EXPECT_EQ(kept->Status, "active");
  EXPECT_EQ(svc.Mail(ctx_, t.ID)->Address, "post@mail.test");
}

// Adds a Lifecycle whose outside steps do nothing but log themselves, so tests can compare the
// exact order of the calls while the rows are still deleted from the real database.
class TenantLifecycleTest : public TenantServiceTest {
 protected:
  Lifecycle NewLifecycle() {
    Erasers e;
    // Each callback captures the fixture and appends to its list, so a Lifecycle built here must
    // not outlive the test.
    e.stop = [this](const Context&, const std::string& slug) { return Step("stop " + slug); };
    e.drop_database = [this](const Context&, const std::string&, const std::string& slug) {
      return Step("drop " + slug);
    };
    e.purge_storage = [this](const Context&, const std::string& slug) {
      return Step("purge " + slug);
    };
    e.revoke_key = [this](const Context&, const std::string&, const std::string& slug,
                          const std::string& kind) { return Step("revoke " + slug + " " + kind); };
    e.forget_backups = [this](const Context&, const std::string&) { return Step("forget"); };
    return Lifecycle(NewService(), std::move(e));
  }

  // Records the call and returns a default status, which counts as success, so the erasure goes on
  // to its next step.
  Status Step(std::string call) {
    calls_.push_back(std::move(call));
    return {};
  }

  std::vector<std::string> calls_;
};

// Where the operator's deletion and the teardown of an ephemeral tenant part:
// only the deletion stops units and archives first; it purges whatever has a
// storage row, the teardown what an ephemeral tenant leaves (a preview's or a
// copy's blobs, stored or not); the teardown revokes before it purges. No
// backup instance's credential is revoked by either.
TEST_F(TenantLifecycleTest, EachPolicyTakesItsOwnStepsInItsOwnOrder) {
  struct Case {
    const char* name;
    const char* kind;
    bool stored;
    // Held by reference and not copied, because the check on the storage path below tells the
    // policies apart by address.
    const ErasePolicy& policy;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"deleted",
       "tenant",
       true,
       kOperatorDeletion,
       {"stop deleted", "drop deleted", "purge deleted", "revoke deleted tenant", "forget"}},
      {"deleted-bare",
       "tenant",
       false,
       kOperatorDeletion,
       {"stop deleted-bare", "drop deleted-bare", "revoke deleted-bare tenant", "forget"}},
      {"deleted-copy",
       "snapshot",
       true,
       kOperatorDeletion,
       {"stop deleted-copy", "drop deleted-copy", "purge deleted-copy", "forget"}},
      {"torn-preview",
       "preview",
       false,
       kEphemeralTeardown,
       {"drop torn-preview", "revoke torn-preview preview", "purge torn-preview", "forget"}},
      {"torn-tenant",
       "tenant",
       true,
       kEphemeralTeardown,
       {"drop torn-tenant", "revoke torn-tenant tenant", "forget"}},
      {"torn-copy",
       "snapshot",
       true,
       kEphemeralTeardown,
       {"drop torn-copy", "purge torn-copy", "forget"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so without this the calls of earlier cases would count against
    // the next one.
    calls_.clear();
    auto id = testrows::Tenant(*pool_, c.name, c.kind);
    ASSERT_TRUE(id) << id.error().Message();
    if (c.stored) {
      // Adds the dependent rows, among them the storage row that decides whether the operator's
      // deletion purges.
      ASSERT_TRUE(testrows::Dependants(*pool_, *id, c.name));
    }
    const db::Tenant before = MustGet(*id);

    auto erased = NewLifecycle().Erase(ctx_, before, c.policy);
    // The failure type wraps the plain error and adds a flag for the stage that failed, hence the
    // doubled name.
    ASSERT_TRUE(erased) << erased.error().error.Message();
    EXPECT_EQ(calls_, c.want);
    EXPECT_EQ(erased->tenant.ID, *id);
    // A storage path comes back only for a stored tenant under the operator's deletion. For
    // "deleted" the right side is false, so the path must be filled; for "torn-tenant" it is true,
    // so the path must be empty although a storage row existed.
    EXPECT_EQ(erased->storage_path.empty(), !(c.stored && &c.policy == &kOperatorDeletion));
    EXPECT_EQ(Count("tenant", "id", *id), 0);
  }
}

// A tenant with a copy booted from its backup: the deletion refuses at the
// rows, after everything outside was removed, and says so; the teardown
// archives the copy and removes its instance row with the tenant, and while
// another holds the copy's work lock it leaves both to the next pass at once.
TEST_F(TenantLifecycleTest, CopiesOfTheTenantAreRefusedOrArchived) {
  auto source = testrows::Tenant(*pool_, "source");
  ASSERT_TRUE(source);
  auto backup = testrows::Backup(*pool_, *source);
  ASSERT_TRUE(backup);
  auto copy = testrows::Copy(*pool_, "source-view", *source, *backup);
  ASSERT_TRUE(copy);

  auto refused = NewLifecycle().Erase(ctx_, MustGet(*source), kOperatorDeletion);
  ASSERT_FALSE(refused);
  // The flag marks a failure at the stage that deletes rows, which tells it apart from a failed
  // outside step.
  EXPECT_TRUE(refused.error().rows);
  EXPECT_TRUE(refused.error().error.Is(ErrorKind::kConflict)) << refused.error().error.Message();
  EXPECT_EQ(MustGet(*copy).State, "active");

  {
    // Stands in for other work on the copy. The hold ends with this block, and it has to, or the
    // last erasure below would be turned away as well.
    auto held = TenantWorkHold::Take(*pool_, ctx_, *copy);
    ASSERT_TRUE(held) << held.error().Message();
    // The five seconds are only a ceiling: the erasure should give up at once on a held copy, and
    // the exact message below would not match if it ran into the deadline.
    auto left = NewLifecycle().Erase(Context::WithTimeout(ctx_, std::chrono::seconds(5)),
                                     MustGet(*source), kEphemeralTeardown);
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().rows);
    EXPECT_EQ(left.error().error.Message(),
              "delete rows: conflict: snapshot instance source-view is being worked on; left for "
              "the next pass");
    EXPECT_EQ(Count("tenant", "id", *source), 1);
    EXPECT_EQ(MustGet(*copy).State, "active");
  }

  // The same erasure is simply run again once the copy is free. The passes before it already ran
  // the outside steps, so those must be repeatable.
  auto dropped = NewLifecycle().Erase(ctx_, MustGet(*source), kEphemeralTeardown);
  ASSERT_TRUE(dropped) << dropped.error().error.Message();
  EXPECT_EQ(Count("tenant", "id", *source), 0);
  EXPECT_EQ(Count("snapshot_instance", "tenant_id", *copy), 0);
  // The copy's tenant row outlives its source: it is archived, and just the row that linked the
  // two is gone.
  EXPECT_EQ(MustGet(*copy).State, "archived");
}

}  // namespace
}  // namespace steerd::tenant
