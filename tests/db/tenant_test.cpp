#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/id.h"
#include "db/queries.h"
#include "dbx/tx.h"
#include "support/pg/database_test.h"

namespace steerd::db {
namespace {

using namespace std::chrono_literals;

template <typename T>
Status AsStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class TenantStatementsTest : public testpg::DatabaseTest<> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool_->ExecContext(ctx_, "DELETE FROM tenant"));
  }

  // A hosted tenant with the given slug, created at the given instant.
  static CreateTenantParams Params(const std::string& slug, int64_t at = 1000) {
    CreateTenantParams p;
    p.ID = NewID();
    p.Slug = slug;
    p.DisplayName = "Tenant " + slug;
    p.State = "provisioning";
    p.HostingKind = "hosted";
    p.Kind = "tenant";
    p.CreatedAt = at;
    p.UpdatedAt = at;
    return p;
  }

  Tenant MustCreate(const CreateTenantParams& p) {
    auto t = q().tenants.CreateTenant(ctx_, p);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Tenant{};
  }

  Tenant Preview(const std::string& slug, int64_t at) {
    auto p = Params(slug, at);
    p.Kind = "preview";
    p.Branch = "feature/" + slug;
    p.Ephemeral = 1;
    return MustCreate(p);
  }

  Queries q() { return Queries(*pool_); }
};

TEST_F(TenantStatementsTest, CreateReturnsEveryColumnAndGetsFindIt) {
  auto p = Params("acme", 1700000000123);
  p.State = "active";
  p.HostingKind = "self_host";
  p.SeedOnBoot = 1;
  p.LastPushAt = 42;
  p.PublicHost = "acme.example.org";
  p.TunnelIp = "10.90.0.2";
  auto created = q().tenants.CreateTenant(ctx_, p);
  ASSERT_TRUE(created) << created.error().Message();
  Tenant want;
  want.ID = p.ID;
  want.Slug = "acme";
  want.DisplayName = "Tenant acme";
  want.State = "active";
  want.HostingKind = "self_host";
  want.Kind = "tenant";
  want.SeedOnBoot = 1;
  want.LastPushAt = 42;
  want.CreatedAt = want.UpdatedAt = 1700000000123;
  want.PublicHost = "acme.example.org";
  want.TunnelIp = "10.90.0.2";
  EXPECT_EQ(*created, want);

  auto by_id = q().tenants.GetTenant(ctx_, p.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, want);
  auto by_slug = q().tenants.GetTenantBySlug(ctx_, "acme");
  ASSERT_TRUE(by_slug);
  EXPECT_EQ(*by_slug, want);

  auto missing = q().tenants.GetTenant(ctx_, NewID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().tenants.GetTenantBySlug(ctx_, "nobody").error().Is(ErrorKind::kNoRows));
}

TEST_F(TenantStatementsTest, UniqueSlugBranchAndTunnelAddress) {
  MustCreate(Params("one"));
  MustCreate(Params("two"));  // no branch, no tunnel address: both may be absent many times

  auto dup = q().tenants.CreateTenant(ctx_, Params("one"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));

  auto branch = Params("p1");
  branch.Branch = "main";
  MustCreate(branch);
  auto branch2 = Params("p2");
  branch2.Branch = "main";
  auto dup_branch = q().tenants.CreateTenant(ctx_, branch2);
  ASSERT_FALSE(dup_branch);
  EXPECT_TRUE(IsUniqueViolation(dup_branch.error()));

  auto tunnel = Params("s1");
  tunnel.TunnelIp = "10.90.0.5";
  Tenant holder = MustCreate(tunnel);
  auto tunnel2 = Params("s2");
  tunnel2.TunnelIp = "10.90.0.5";
  EXPECT_TRUE(IsUniqueViolation(q().tenants.CreateTenant(ctx_, tunnel2).error()));

  // UpdateTenant onto a taken address fails and leaves the row as it was.
  Tenant other = MustCreate(Params("s3"));
  auto taken =
      q().tenants.UpdateTenant(ctx_, {other.ID, "Renamed", "self_host", 2000, "10.90.0.5"});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsUniqueViolation(taken.error()));
  EXPECT_EQ(*q().tenants.GetTenant(ctx_, other.ID), other);

  // A null address clears the stored one, which frees it for others.
  auto cleared =
      q().tenants.UpdateTenant(ctx_, {holder.ID, "Holder", "hosted", 3000, std::nullopt});
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_FALSE(cleared->TunnelIp.has_value());
  EXPECT_EQ(cleared->DisplayName, "Holder");
  EXPECT_EQ(cleared->HostingKind, "hosted");
  EXPECT_EQ(cleared->UpdatedAt, 3000);
  auto moved = q().tenants.UpdateTenant(ctx_, {other.ID, "S3", "self_host", 3001, "10.90.0.5"});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->TunnelIp, "10.90.0.5");

  // Flags outside 0 and 1 are refused by the table's checks.
  auto bad_flag = Params("flag");
  bad_flag.Ephemeral = 2;
  EXPECT_EQ(q().tenants.CreateTenant(ctx_, bad_flag).error().SqlState(), "23514");
}

TEST_F(TenantStatementsTest, GetTenantByBranch) {
  MustCreate(Params("plain"));  // a tenant without branch
  Tenant preview = Preview("feat", 10);
  auto found = q().tenants.GetTenantByBranch(ctx_, "feature/feat");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, preview.ID);
  EXPECT_TRUE(q().tenants.GetTenantByBranch(ctx_, std::nullopt).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().tenants.GetTenantByBranch(ctx_, "feature/none").error().Is(ErrorKind::kNoRows));
}

TEST_F(TenantStatementsTest, CountAndListPageNewestFirst) {
  for (int i = 1; i <= 120; ++i) {
    auto p = Params("t" + std::to_string(i), i * 10);
    p.State = i % 3 == 0 ? "active" : "provisioning";
    MustCreate(p);
  }
  EXPECT_EQ(*q().tenants.CountTenants(ctx_, std::nullopt), 120);
  EXPECT_EQ(*q().tenants.CountTenants(ctx_, "active"), 40);
  EXPECT_EQ(*q().tenants.CountTenants(ctx_, "archived"), 0);

  auto page = q().tenants.ListTenants(ctx_, {std::nullopt, 50, 50});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 50u);
  EXPECT_EQ(page->front().Slug, "t70");  // the 51st newest
  EXPECT_EQ(page->back().Slug, "t21");   // the 100th newest

  auto active = q().tenants.ListTenants(ctx_, {"active", 0, 100});
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 40u);
  EXPECT_TRUE(std::all_of(active->begin(), active->end(),
                          [](const Tenant& t) { return t.State == "active"; }));
  EXPECT_EQ(active->front().Slug, "t120");

  auto none = q().tenants.ListTenants(ctx_, {"suspended", 0, 10});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto past_end = q().tenants.ListTenants(ctx_, {std::nullopt, 500, 10});
  ASSERT_TRUE(past_end);
  EXPECT_TRUE(past_end->empty());
}

TEST_F(TenantStatementsTest, PreviewRetirementObservationKeepsTheFirstStamp) {
  Tenant p = Preview("pr", 100);
  auto first = q().tenants.StartPreviewRetirementObservation(ctx_, {p.ID, 1000});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = q().tenants.StartPreviewRetirementObservation(ctx_, {p.ID, 2000});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->PreviewAbsentSince, 1000);
  EXPECT_EQ(second->UpdatedAt, 2000);

  auto derouted = q().tenants.MarkPreviewDerouted(ctx_, {p.ID, 2500});
  ASSERT_TRUE(derouted);
  EXPECT_EQ(derouted->PreviewDeroutedAt, 2500);
  EXPECT_EQ(derouted->UpdatedAt, 2500);

  auto reset = q().tenants.ResetPreviewRetirementObservation(ctx_, {p.ID, 3000});
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->PreviewAbsentSince.has_value());
  EXPECT_FALSE(reset->PreviewDeroutedAt.has_value());
  EXPECT_EQ(reset->UpdatedAt, 3000);
  auto again = q().tenants.StartPreviewRetirementObservation(ctx_, {p.ID, 4000});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PreviewAbsentSince, 4000);

  // A push brings the preview back: state, push instant, both stamps cleared.
  ASSERT_TRUE(q().tenants.MarkPreviewDerouted(ctx_, {p.ID, 4500}));
  auto pushed = q().tenants.SetTenantPush(ctx_, {p.ID, "provisioning", 5000, 5001, "provisioning"});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->State, "provisioning");
  EXPECT_EQ(pushed->LastPushAt, 5000);
  EXPECT_EQ(pushed->UpdatedAt, 5001);
  EXPECT_FALSE(pushed->PreviewAbsentSince.has_value());
  EXPECT_FALSE(pushed->PreviewDeroutedAt.has_value());
}

// Each write of a tenant's state is a compare-and-set: a writer that read a
// state the tenant has left since changes nothing, and one that read the
// current state moves it.
TEST_F(TenantStatementsTest, StateWritesMoveOnlyFromTheStateTheWriterRead) {
  const std::vector<
      std::pair<const char*, std::function<Result<Tenant>(const std::string&, const char*)>>>
      writes = {
          {"MoveTenantState",
           [&](const std::string& id, const char* read) {
             return q().tenants.MoveTenantState(ctx_, {id, "active", 2000, read});
           }},
          {"RequestTenantReseed",
           [&](const std::string& id, const char* read) {
             return q().tenants.RequestTenantReseed(ctx_, {id, "active", 2000, read});
           }},
          {"SetTenantPush",
           [&](const std::string& id, const char* read) {
             return q().tenants.SetTenantPush(ctx_, {id, "active", 2000, 2000, read});
           }},
      };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Tenant t = MustCreate(Params(std::string("cas-") + name));
    auto stale = write(t.ID, "archived");
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().Is(ErrorKind::kNoRows)) << stale.error().Message();
    auto kept = q().tenants.GetTenant(ctx_, t.ID);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->State, "provisioning");
    EXPECT_EQ(kept->UpdatedAt, 1000);

    auto moved = write(t.ID, "provisioning");
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(moved->State, "active");
    EXPECT_EQ(moved->UpdatedAt, 2000);
  }
}

TEST_F(TenantStatementsTest, RetirementCandidatesAndEphemeralPreviews) {
  Tenant late = Preview("late", 30);
  Tenant early = Preview("early", 10);
  Tenant at_cutoff = Preview("edge", 20);
  Tenant unstamped = Preview("fresh", 40);
  Tenant kept = [&] {  // a preview that is not ephemeral
    auto p = Params("kept", 50);
    p.Kind = "preview";
    p.Branch = "feature/kept";
    return MustCreate(p);
  }();
  Tenant tenant = [&] {  // an ephemeral tenant that is no preview
    auto p = Params("eph", 60);
    p.Ephemeral = 1;
    return MustCreate(p);
  }();
  Tenant branchless = [&] {
    auto p = Params("nobranch", 70);
    p.Kind = "preview";
    p.Ephemeral = 1;
    return MustCreate(p);
  }();
  for (const auto& [t, at] : std::vector<std::pair<Tenant, int64_t>>{{late, 900},
                                                                     {early, 500},
                                                                     {at_cutoff, 1000},
                                                                     {kept, 100},
                                                                     {tenant, 100},
                                                                     {branchless, 100}}) {
    ASSERT_TRUE(q().tenants.StartPreviewRetirementObservation(ctx_, {t.ID, at}));
  }
  auto due = q().tenants.ListPreviewRetirementCandidates(ctx_, 1000);
  ASSERT_TRUE(due) << due.error().Message();
  std::vector<std::string> slugs;
  for (const auto& t : *due) slugs.push_back(t.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"early", "late", "edge"}));
  EXPECT_EQ(q().tenants.ListPreviewRetirementCandidates(ctx_, 499)->size(), 0u);
  EXPECT_EQ(q().tenants.ListPreviewRetirementCandidates(ctx_, std::nullopt)->size(), 0u);

  auto previews = q().tenants.ListEphemeralPreviews(ctx_);
  ASSERT_TRUE(previews);
  slugs.clear();
  for (const auto& t : *previews) slugs.push_back(t.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"early", "edge", "late", "fresh"}));
  (void)unstamped;
}

TEST_F(TenantStatementsTest, StateReseedKeysAndReports) {
  Tenant t = MustCreate(Params("st"));
  auto archived = q().tenants.MoveTenantState(ctx_, {t.ID, "archived", 2000, "provisioning"});
  ASSERT_TRUE(archived);
  // The statement checks no state machine: callers do.
  auto back = q().tenants.MoveTenantState(ctx_, {t.ID, "active", 2100, "archived"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State, "active");
  EXPECT_EQ(back->UpdatedAt, 2100);

  auto reseed = q().tenants.RequestTenantReseed(ctx_, {t.ID, "provisioning", 3000, "active"});
  ASSERT_TRUE(reseed);
  EXPECT_EQ(reseed->State, "provisioning");
  EXPECT_EQ(reseed->ReseedRequestedAt, 3000);
  EXPECT_EQ(reseed->UpdatedAt, 3000);
  auto cleared = q().tenants.ClearTenantReseed(ctx_, {t.ID, 3500});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->ReseedRequestedAt.has_value());
  EXPECT_EQ(cleared->UpdatedAt, 3500);

  auto keyed = q().tenants.SetTenantWgPublicKey(ctx_, {t.ID, "pubkey=", 4000});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->WgPublicKey, "pubkey=");
  auto unkeyed = q().tenants.SetTenantWgPublicKey(ctx_, {t.ID, std::nullopt, 4100});
  ASSERT_TRUE(unkeyed);
  EXPECT_FALSE(unkeyed->WgPublicKey.has_value());

  ASSERT_TRUE(q().tenants.SetTenantReportedVersion(ctx_, {t.ID, "1.2.3", 5000}));
  auto reported = q().tenants.GetTenant(ctx_, t.ID);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->ReportedVersion, "1.2.3");
  EXPECT_EQ(reported->ReportedAt, 5000);
  EXPECT_EQ(reported->UpdatedAt, 5000);
  // An :exec statement that matches nothing succeeds.
  EXPECT_TRUE(q().tenants.SetTenantReportedVersion(ctx_, {NewID(), "9.9.9", 6000}));
}

TEST_F(TenantStatementsTest, SelfHostedTenantsAndTunnelAddresses) {
  auto make = [&](const std::string& slug, const std::string& state, const char* ip) {
    auto p = Params(slug);
    p.HostingKind = "self_host";
    p.State = state;
    if (ip) p.TunnelIp = ip;
    return MustCreate(p);
  };
  make("zeta", "active", "10.90.0.4");
  make("alpha", "provisioning", "10.90.0.2");
  make("mid", "suspended", nullptr);
  make("gone", "archived", "10.90.0.3");
  make("broken", "failed", nullptr);
  MustCreate(Params("hosted"));

  auto listed = q().tenants.ListSelfHostedTenants(ctx_);
  ASSERT_TRUE(listed);
  std::vector<std::string> slugs;
  for (const auto& t : *listed) slugs.push_back(t.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  auto ips = q().tenants.ListTenantTunnelIPs(ctx_);
  ASSERT_TRUE(ips);
  std::vector<std::string> got;
  for (const auto& ip : *ips) {
    ASSERT_TRUE(ip.has_value());
    got.push_back(*ip);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.90.0.2", "10.90.0.3", "10.90.0.4"}));
}

TEST_F(TenantStatementsTest, UpdatesOfAnUnknownTenantFindNoRow) {
  std::string id = NewID();
  std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"ClearTenantReseed",
       [&] {
         return AsStatus(q().tenants.ClearTenantReseed(ctx_, {id, 1}));
       }},
      {"MarkPreviewDerouted",
       [&] {
         return AsStatus(q().tenants.MarkPreviewDerouted(ctx_, {id, 1}));
       }},
      {"RequestTenantReseed",
       [&] {
         return AsStatus(q().tenants.RequestTenantReseed(ctx_, {id, "active", 1, "active"}));
       }},
      {"ResetPreviewRetirementObservation",
       [&] {
         return AsStatus(q().tenants.ResetPreviewRetirementObservation(ctx_, {id, 1}));
       }},
      {"SetTenantPush",
       [&] {
         return AsStatus(q().tenants.SetTenantPush(ctx_, {id, "active", 1, 1, "active"}));
       }},
      {"SetTenantWgPublicKey",
       [&] {
         return AsStatus(q().tenants.SetTenantWgPublicKey(ctx_, {id, "k", 1}));
       }},
      {"StartPreviewRetirementObservation",
       [&] {
         return AsStatus(q().tenants.StartPreviewRetirementObservation(ctx_, {id, 1}));
       }},
      {"UpdateTenant",
       [&] {
         return AsStatus(q().tenants.UpdateTenant(ctx_, {id, "n", "hosted", 1, {}}));
       }},
      {"MoveTenantState",
       [&] {
         return AsStatus(q().tenants.MoveTenantState(ctx_, {id, "active", 1, "suspended"}));
       }},
  };
  for (const auto& [name, call] : calls) {
    Status st = call();
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrorKind::kNoRows)) << name << ": " << st.error().Message();
  }
}

TEST_F(TenantStatementsTest, QueriesOnATransactionCommitOrVanish) {
  Queries base(*pool_);
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    Queries in_tx = base.WithTx(**tx);
    ASSERT_TRUE(in_tx.tenants.CreateTenant(ctx_, Params("rolled")));
    EXPECT_TRUE(in_tx.tenants.GetTenantBySlug(ctx_, "rolled"));
    ASSERT_TRUE((*tx)->Rollback(ctx_));
  }
  EXPECT_TRUE(base.tenants.GetTenantBySlug(ctx_, "rolled").error().Is(ErrorKind::kNoRows));
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx);
    Queries in_tx = New(**tx);
    ASSERT_TRUE(in_tx.tenants.CreateTenant(ctx_, Params("committed")));
    ASSERT_TRUE((*tx)->Commit(ctx_));
  }
  EXPECT_TRUE(base.tenants.GetTenantBySlug(ctx_, "committed"));
}

}  // namespace
}  // namespace steerd::db
