// The statements that read or write the rows of many tenants in one round
// trip: they reach exactly the named rows, and the texts they carry arrive
// unchanged.

#include <algorithm>
#include <map>

#include "fixture.h"

namespace steerd::db {
namespace {

// These tests check statements that take whole lists of ids or values and answer or change many
// rows at once. Equipped, Copy and Revision build tenants with the rows a statement may touch, and
// most tests add a tenant that is left out of the lists to show that it stays out of the result.
// Answers are compared through sorted keys or maps, so they do not depend on row order. Where a
// statement takes several lists, they run in parallel: the entries at one position belong
// together.
class SetWiseStatementsTest : public testing::CatalogueTest {
 protected:
  // A tenant with a deployment, a sign-in row and a workload.
  Tenant Equipped(const std::string& slug) {
    // The new rows are stamped 1, so a later write at 500 or 1000 shows. Their ids are not handed
    // back: tests reach them through the tenant, and the workload through WorkloadOf.
    Tenant t = MakeTenant(slug);
    EXPECT_TRUE(
        q().deployments.CreateDeployment(ctx_, {NewID(), t.ID, "app:1", std::nullopt, "stable",
                                                "prod", "running", "running", std::nullopt, 1, 1}));
    EXPECT_TRUE(q().auth.CreateTenantAuth(
        ctx_, {NewID(), t.ID, "broker", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt, std::nullopt, 1, 1}));
    EXPECT_TRUE(q().workloads.EnsureTenantWorkload(
        ctx_, {NewID(), t.ID, "tenant:" + slug, "tenant", "app:1", std::nullopt, 1, 1}));
    return t;
  }

  // An import trial or view copy of the source; archived when asked.
  Tenant Copy(const Tenant& source, const std::string& slug, const std::string& purpose,
              const std::string& state = "active") {
    Tenant copy = MakeTenant(slug, state, "snapshot");
    // Each copy gets a backup of its own, because one backup allows only one view. The digest is
    // made from the slug, "a-trial" giving "sha256:a-trial", so a test can tell whose backup was
    // joined to an instance.
    std::string backup = MakeBackup(source.ID, 1, 2);
    EXPECT_TRUE(pool_->ExecContext(ctx_, "UPDATE backup SET digest = 'sha256:' || $1 WHERE id = $2",
                                   dbx::Args(slug, backup)));
    auto inst = q().snapshots.CreateSnapshotInstance(
        ctx_, {copy.ID, source.ID, backup, 9999, std::nullopt, std::nullopt, 1, purpose});
    EXPECT_TRUE(inst) << inst.error().Message();
    return copy;
  }

  // Writes a revision straight into the given state, without the steps that normally lead there.
  // An "active" one therefore has no activation instant, and its workload does not point at it
  // until a test sets that. Every revision gets the same endpoint and container names.
  WorkloadRevision Revision(const std::string& workload_id, const std::string& state,
                            int64_t at = 10) {
    UpsertWorkloadRevisionParams p;
    p.ID = NewID();
    p.WorkloadID = workload_id;
    p.ImageRef = "app:1";
    p.ImageDigest = "sha256:1";
    p.ContainerName = "c";
    p.ContainerID = "c";
    p.Endpoint = "127.0.0.1:9001";
    p.State = state;
    p.CreatedAt = p.UpdatedAt = at;
    // Only a retired revision carries a retirement instant, so a later retire that stamped it
    // again would be noticed.
    if (state == "retired") p.RetiredAt = at;
    auto r = q().workloads.UpsertWorkloadRevision(ctx_, p);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : WorkloadRevision{};
  }

  // The tenant must have a workload, as one from Equipped does, since the result is used directly.
  std::string WorkloadOf(const Tenant& t) {
    return q().workloads.GetWorkloadByTenant(ctx_, t.ID)->ID;
  }

  // Pulls one text out of each row and sorts the lot, so that expected lists need no row order.
  // Duplicates are kept, so a row answered twice fails the comparison. A failed read is reported
  // and gives an empty list.
  template <typename Row, typename Key>
  static std::vector<std::string> Keys(const Result<std::vector<Row>>& rows, Key key) {
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(key(r));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Names one tenant that has every row, one that has none and one id that does not exist. Each read
// should answer for the first alone, except the read of the tenants themselves, which also finds
// the bare one.
TEST_F(SetWiseStatementsTest, ReadsAnswerOnlyTheNamedTenantsThatHaveTheRow) {
  Tenant a = Equipped("a");
  Tenant bare = MakeTenant("bare");
  Tenant other = Equipped("other");  // not named
  Tenant trial = Copy(a, "a-trial", "import");
  Tenant view = Copy(a, "a-view", "view");
  Copy(a, "a-old-trial", "import", "archived");
  Copy(other, "other-trial", "import");
  const std::vector<std::string> named = {a.ID, bare.ID, NewID()};
  const std::vector<std::string> only_a = {a.ID};

  auto tenant_of = [](const auto& r) { return std::string(r.TenantID); };
  EXPECT_EQ(Keys(q().deployments.ListDeploymentsByTenants(ctx_, named), tenant_of), only_a);
  EXPECT_EQ(Keys(q().auth.ListTenantAuthByTenants(ctx_, named), tenant_of), only_a);
  EXPECT_EQ(Keys(q().workloads.ListWorkloadsByTenants(ctx_, named),
                 [](const auto& w) { return w.TenantID.value_or(""); }),
            only_a);
  // Of the three copies of a, the view is no trial and the archived trial is not live, which
  // leaves 1. The bare tenant gets no entry at all rather than a zero.
  auto trials = q().snapshots.CountLiveImportTrialsBySources(ctx_, named);
  ASSERT_TRUE(trials) << trials.error().Message();
  EXPECT_EQ(*trials, (std::vector<LiveImportTrialCount>{{a.ID, 1}}));
  std::vector<std::string> both = {a.ID, bare.ID};
  // Ids are generated, so the expected pair is sorted the same way Keys sorts the answer.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Keys(q().tenants.ListTenantsByIDs(ctx_, named), [](const Tenant& t) { return t.ID; }),
            both);

  // The source a is named too, but it is not an instance of anything and so adds no row. The
  // digest comes from the backup each copy was made from.
  auto instances = q().snapshots.ListSnapshotInstancesByTenants(ctx_, {trial.ID, view.ID, a.ID});
  ASSERT_TRUE(instances) << instances.error().Message();
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> got;
  for (const auto& i : *instances) got[i.TenantID] = {i.Purpose, i.BackupDigest};
  EXPECT_EQ(got, (decltype(got){{trial.ID, {"import", "sha256:a-trial"}},
                                {view.ID, {"view", "sha256:a-view"}}}));

  // An empty list names nobody.
  EXPECT_TRUE(q().deployments.ListDeploymentsByTenants(ctx_, {})->empty());
  EXPECT_TRUE(q().workloads.ListWorkloadRevisions(ctx_, {})->empty());
}

// The narrow reads of a pass: each workload with its active revision's
// endpoint and unit, each with its number of live revisions, and the
// workload and state of named revisions.
TEST_F(SetWiseStatementsTest, PassReadsOfWorkloadsAnswerWhatAPassDecidesOn) {
  Tenant a = Equipped("a");
  Tenant idle = Equipped("idle");  // no revision at all
  Tenant gone = Equipped("gone");  // its active revision's row is missing
  Tenant bare = MakeTenant("bare");
  Tenant other = Equipped("other");  // not named
  // Tenant a gets one revision in each of four states. Active and ready count as live, retired and
  // failed do not, so its live count is 2.
  WorkloadRevision a_active = Revision(WorkloadOf(a), "active");
  Revision(WorkloadOf(a), "ready");
  WorkloadRevision a_retired = Revision(WorkloadOf(a), "retired");
  Revision(WorkloadOf(a), "failed");
  Revision(WorkloadOf(other), "active");
  // An id with no revision row behind it. The column accepts it, which lets the test show a
  // workload whose active revision is gone.
  const std::string missing = NewID();
  ASSERT_TRUE(q().workloads.SetWorkloadActiveRevision(ctx_, {WorkloadOf(a), a_active.ID, 5}));
  ASSERT_TRUE(
      pool_->ExecContext(ctx_, "UPDATE managed_workload SET active_revision_id = $1 WHERE id = $2",
                         dbx::Args(missing, WorkloadOf(gone))));
  const std::vector<std::string> named = {a.ID, idle.ID, gone.ID, bare.ID, NewID()};

  auto active = q().workloads.ListWorkloadActiveRevisions(ctx_, named);
  ASSERT_TRUE(active) << active.error().Message();
  std::map<std::string, ListWorkloadActiveRevisionsRow> by_tenant;
  for (const auto& w : *active) by_tenant[w.TenantID] = w;
  // The size is checked before the lookups below, because the map's [] would add an empty entry
  // for a tenant that was not answered. Of the five named ids, the bare tenant and the unknown one
  // have no workload.
  EXPECT_EQ(by_tenant.size(), 3u);
  EXPECT_EQ(by_tenant[a.ID], (ListWorkloadActiveRevisionsRow{a.ID, WorkloadOf(a), a_active.ID,
                                                             "127.0.0.1:9001", "c", "c"}));
  // The fields left out stay at their defaults: no active revision, and so no endpoint or unit.
  EXPECT_EQ(by_tenant[idle.ID], (ListWorkloadActiveRevisionsRow{idle.ID, WorkloadOf(idle)}));
  // The stored id is still reported when its revision is missing, with the endpoint and unit left
  // unset, so a reader can tell this case from a workload that never had one.
  EXPECT_EQ(by_tenant[gone.ID],
            (ListWorkloadActiveRevisionsRow{gone.ID, WorkloadOf(gone), missing}));

  auto counts = q().workloads.ListWorkloadLiveCounts(ctx_, named);
  ASSERT_TRUE(counts) << counts.error().Message();
  std::map<std::string, int64_t> live;
  for (const auto& w : *counts) live[w.TenantID] = w.Live;
  // Workloads without a live revision answer 0 here instead of dropping out; only ids without a
  // workload are absent.
  EXPECT_EQ(live, (std::map<std::string, int64_t>{{a.ID, 2}, {idle.ID, 0}, {gone.ID, 0}}));
  // A list long enough to be planned for itself finds the same rows.
  std::vector<std::string> padded = named;
  while (padded.size() < dbx::kLongList) padded.push_back(NewID());
  // The padding ids are new and match nothing, so the longer list must give exactly the same
  // counts.
  auto long_counts = q().workloads.ListWorkloadLiveCounts(ctx_, padded);
  ASSERT_TRUE(long_counts) << long_counts.error().Message();
  std::map<std::string, int64_t> long_live;
  for (const auto& w : *long_counts) long_live[w.TenantID] = w.Live;
  EXPECT_EQ(long_live, live);

  // Revisions are found by id in whatever state they are; the missing one is left out without an
  // error.
  auto states =
      q().workloads.ListWorkloadRevisionStates(ctx_, {a_retired.ID, missing, a_active.ID});
  ASSERT_TRUE(states) << states.error().Message();
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& r : *states) got[r.ID] = {r.WorkloadID, r.State};
  EXPECT_EQ(got, (decltype(got){{a_retired.ID, {WorkloadOf(a), "retired"}},
                                {a_active.ID, {WorkloadOf(a), "active"}}}));
  EXPECT_TRUE(q().workloads.ListWorkloadActiveRevisions(ctx_, {})->empty());
}

// Ids travel in binary form when they are UUIDs in canonical text, in either
// case; any other form goes as text, which the server reads or refuses as it
// always did.
TEST_F(SetWiseStatementsTest, IdListsInEveryFormTheServerReads) {
  Tenant a = Equipped("a");
  std::string upper = a.ID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<std::string> only_a = {a.ID};
  auto tenant_of = [](const auto& r) { return std::string(r.TenantID); };
  // The first two forms are canonical UUID text in lower and upper case. The braced one is not,
  // but PostgreSQL reads it as the same id. Each travels beside an unknown id that must add
  // nothing.
  for (const std::string& form : {a.ID, upper, "{" + a.ID + "}"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(Keys(q().deployments.ListDeploymentsByTenants(ctx_, {form, NewID()}), tenant_of),
              only_a);
  }
  // One unreadable id refuses the whole list, even though the other is good. 22P02 is PostgreSQL's
  // code for text that is not valid for its type.
  auto bad = q().deployments.ListDeploymentsByTenants(ctx_, {a.ID, "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().SqlState(), "22P02");
}

TEST_F(SetWiseStatementsTest, ActivationWritesReachEveryNamedWorkloadAndNoOther) {
  Tenant a = Equipped("a");
  Tenant b = Equipped("b");
  Tenant c = Equipped("c");
  // Tenant a gets every state, b the plain swap of a ready revision for an active one, and c is
  // never named, so its active revision has to stay as it is.
  WorkloadRevision a_active = Revision(WorkloadOf(a), "active");
  WorkloadRevision a_ready = Revision(WorkloadOf(a), "ready");
  WorkloadRevision a_retired = Revision(WorkloadOf(a), "retired", 25);
  WorkloadRevision a_failed = Revision(WorkloadOf(a), "failed");
  WorkloadRevision b_ready = Revision(WorkloadOf(b), "ready");
  WorkloadRevision b_active = Revision(WorkloadOf(b), "active");
  WorkloadRevision c_active = Revision(WorkloadOf(c), "active");

  // The named revisions whatever their state, and the live ones of the
  // named workloads.
  auto ids = [](const WorkloadRevision& r) { return r.ID; };
  // The retired revision comes in by its id, the active and ready ones by their workload. The
  // failed one is neither named nor live and stays out.
  std::vector<std::string> want = {a_retired.ID, a_active.ID, a_ready.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Keys(q().workloads.ListWorkloadRevisions(ctx_, {{a_retired.ID}, {WorkloadOf(a)}}), ids),
            want);

  const int64_t at = 1000;
  // The swap takes three statements: activate the new revisions, point the workloads at them,
  // retire the rest. After the first, a and b each have two active revisions until the last one
  // runs.
  ASSERT_TRUE(q().workloads.ActivateWorkloadRevisions(ctx_, {{a_ready.ID, b_ready.ID}, at}));
  ASSERT_TRUE(q().workloads.SetWorkloadActiveRevisions(
      ctx_, {{WorkloadOf(a), WorkloadOf(b)}, {a_ready.ID, b_ready.ID}, at}));
  // The second list names the revisions to spare. Without it, the ones just activated would be
  // retired too, since they are live as well.
  ASSERT_TRUE(q().workloads.RetireOtherLiveWorkloadRevisions(
      ctx_, {{WorkloadOf(a), WorkloadOf(b)}, {a_ready.ID, b_ready.ID}, at}));

  struct Want {
    // Refers to the revisions declared above instead of copying them; they outlive the loop.
    const WorkloadRevision& before;
    std::string state;
    std::optional<int64_t> activated_at;
    std::optional<int64_t> retired_at;
  };
  for (const Want& w :
       {Want{a_ready, "active", at, std::nullopt}, Want{b_ready, "active", at, std::nullopt},
        Want{a_active, "retired", std::nullopt, at}, Want{b_active, "retired", std::nullopt, at},
        // Retired before: keeps its instant; failed: kept as the record.
        Want{a_retired, "retired", std::nullopt, 25},
        Want{a_failed, "failed", std::nullopt, std::nullopt},
        Want{c_active, "active", std::nullopt, std::nullopt}}) {
    auto got = q().workloads.GetWorkloadRevision(ctx_, w.before.ID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, w.state) << w.before.ID;
    EXPECT_EQ(got->ActivatedAt, w.activated_at) << w.before.ID;
    EXPECT_EQ(got->RetiredAt, w.retired_at) << w.before.ID;
  }
  EXPECT_EQ(q().workloads.GetWorkloadByTenant(ctx_, a.ID)->ActiveRevisionID, a_ready.ID);
  EXPECT_EQ(q().workloads.GetWorkloadByTenant(ctx_, b.ID)->ActiveRevisionID, b_ready.ID);
  // Revision never sets the workload's pointer and c was not named, so it is still unset although
  // c has an active revision.
  EXPECT_FALSE(q().workloads.GetWorkloadByTenant(ctx_, c.ID)->ActiveRevisionID.has_value());
}

TEST_F(SetWiseStatementsTest, DesiredImagesMoveForTheNamedDeploymentsOnly) {
  Tenant a = Equipped("a");
  Tenant b = Equipped("b");
  Tenant bare = MakeTenant("bare");
  Tenant other = Equipped("other");
  // Images pair with tenants by position. The bare tenant has no deployment, so "app:4" lands
  // nowhere and only two rows come back.
  auto moved = q().deployments.UpdateDeploymentDesiredImages(
      ctx_, {{a.ID, b.ID, bare.ID}, {"app:2", "app:3@sha256:x", "app:4"}, 500});
  ASSERT_TRUE(moved) << moved.error().Message();
  std::map<std::string, std::string> images;
  for (const auto& d : *moved) {
    images[d.TenantID] = d.DesiredImage;
    // The channel and the actual image are checked as well, because only the desired image and the
    // update instant may move.
    EXPECT_EQ(d.UpdatedAt, 500);
    EXPECT_EQ(d.ReleaseChannel, "stable");
    EXPECT_EQ(d.ActualImage, std::nullopt);
  }
  EXPECT_EQ(images,
            (std::map<std::string, std::string>{{a.ID, "app:2"}, {b.ID, "app:3@sha256:x"}}));
  // Reads the table again, since the returned rows alone would not show what was stored.
  EXPECT_EQ(q().deployments.GetDeploymentByTenant(ctx_, b.ID)->DesiredImage, "app:3@sha256:x");
  EXPECT_EQ(q().deployments.GetDeploymentByTenant(ctx_, other.ID)->DesiredImage, "app:1");
  EXPECT_EQ(q().deployments.GetDeploymentByTenant(ctx_, other.ID)->UpdatedAt, 1);
}

// The lists travel as one parameter each: no text in them may end an
// element or the list early, or be taken for a null.
TEST_F(SetWiseStatementsTest, EndpointRewritesCarryEveryTextUnchanged) {
  Tenant t = Equipped("t");
  const std::vector<std::string> texts = {
      "[::1]:8080", "a,b",      "{x}",    "quote\"d",     "back\\slash", "",
      "NULL",       " spaced ", "ü-unit", "\\\"\\\\\"\"", "\\",          "tail\\"};
  UpdateWorkloadRevisionEndpointsParams p;
  for (size_t i = 0; i < texts.size(); ++i) {
    // All the revisions hang off one workload and start out alike, so only the ids can lead each
    // text to its row.
    p.IDs.push_back(Revision(WorkloadOf(t), "active").ID);
    p.Endpoints.push_back(texts[i]);
    p.ContainerIDs.push_back("id-" + texts[i]);
    // Names take the texts in reverse: the first row gets the last text. The number of texts is
    // even and no two are equal, so a row's endpoint and name always differ, and swapped columns
    // would show.
    p.ContainerNames.push_back(texts[texts.size() - 1 - i]);
  }
  p.UpdatedAt = 77;
  ASSERT_TRUE(q().workloads.UpdateWorkloadRevisionEndpoints(ctx_, p));
  // Each row is read by its own id, so a list that lost or gained an element would shift the later
  // texts and fail here.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto got = q().workloads.GetWorkloadRevision(ctx_, p.IDs[i]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Endpoint, p.Endpoints[i]);
    EXPECT_EQ(got->ContainerID, p.ContainerIDs[i]);
    EXPECT_EQ(got->ContainerName, p.ContainerNames[i]);
    EXPECT_EQ(got->UpdatedAt, 77);
  }
}

}  // namespace
}  // namespace steerd::db
