/*
 * Checks the node statements and, in the last two tests, the stored OpenAI credentials. A node is
 * created, then changed through narrow updates, and is often read back whole to show which columns
 * an update touched and which it left alone. Some updates return the row and report kNoRows for an
 * unknown id; others return no row and succeed even when nothing matched. The credential tests use
 * Queries that carry a cipher beside the plain q(), both on the same pool, to compare what is
 * stored with what is returned.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "db/catalogue_b/fixture.h"

namespace steerd::db::catalogue_b {
namespace {

class NodeStatementsTest : public CatalogueTest {
 protected:
  // Nodes made here differ only in id, name and jump node; address, port and WireGuard values may
  // repeat. After a failed insert it returns a default Node, because a function with a result can
  // use EXPECT but not ASSERT, so the test runs on.
  Node MustCreate(const std::string& name, std::optional<std::string> jump = std::nullopt) {
    CreateNodeParams p{NewID(), name, "2001:db8::7", "ops", 2222, "edge,app"};
    p.WgPublicKey = "wgpub=";
    p.WgIp = "10.8.0.3";
    p.Status = "pending";
    p.CreatedAt = 1000;
    p.JumpNodeID = std::move(jump);
    auto n = q().nodes.CreateNode(ctx_, p);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : Node{};
  }
};

TEST_F(NodeStatementsTest, CreateGetAndListByName) {
  Node b = MustCreate("beta");
  Node want{b.ID, "beta", "2001:db8::7", "ops", 2222, "edge,app", "wgpub=", "10.8.0.3"};
  want.Status = "pending";
  // CreateNode takes a single time and stores it as both the creation and the update time.
  want.CreatedAt = want.UpdatedAt = 1000;
  EXPECT_EQ(b, want);  // host key, version, seen, applied, error, tunnel key absent

  // Inserted after "beta" but expected first in the list, so the order comes from the name.
  Node a = MustCreate("alpha", b.ID);
  EXPECT_EQ(a.JumpNodeID, b.ID);
  EXPECT_EQ(*q().nodes.GetNode(ctx_, b.ID), b);
  EXPECT_EQ(*q().nodes.GetNodeByName(ctx_, "alpha"), a);
  // Names are matched with regard to case.
  EXPECT_TRUE(q().nodes.GetNodeByName(ctx_, "Alpha").error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().nodes.GetNode(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
  auto all = q().nodes.ListNodes(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).Name, "alpha");
  EXPECT_EQ(all->at(1).Name, "beta");

  // Refusals: a taken name, a status outside the check, an unknown jump node.
  CreateNodeParams dup{NewID(), "beta", "h", "u", 22, "all"};
  // "beta" exists, so the unique name refuses this insert. Each following attempt repairs the
  // earlier problem and adds one new one; "gamma" can be used twice because refused inserts leave
  // no row.
  dup.Status = "active";
  EXPECT_TRUE(IsUniqueViolation(q().nodes.CreateNode(ctx_, dup).error()));
  dup.Name = "gamma";
  dup.Status = "retired";
  EXPECT_EQ(q().nodes.CreateNode(ctx_, dup).error().SqlState(), "23514");
  dup.Status = "active";
  dup.JumpNodeID = NewID();
  // 23503 is PostgreSQL's foreign key violation: a jump node must be an existing node.
  EXPECT_EQ(q().nodes.CreateNode(ctx_, dup).error().SqlState(), "23503");
}

TEST_F(NodeStatementsTest, PinHostKeyKeepsTheFirstKey) {
  Node n = MustCreate("n1");
  // An absent key on a node without one keeps it absent but stamps the row.
  ASSERT_TRUE(q().nodes.PinNodeHostKey(ctx_, {n.ID, std::nullopt, 1500}));
  auto after_absent = q().nodes.GetNode(ctx_, n.ID);
  EXPECT_FALSE(after_absent->SshHostKey.has_value());
  EXPECT_EQ(after_absent->UpdatedAt, 1500);

  // Both calls succeed, yet only the first one writes. The second leaves the key and also the
  // update time, 2000 and not 3000, so a caller who needs to know which key holds must read the
  // node.
  ASSERT_TRUE(q().nodes.PinNodeHostKey(ctx_, {n.ID, "ssh-ed25519 AAAAfirst", 2000}));
  ASSERT_TRUE(q().nodes.PinNodeHostKey(ctx_, {n.ID, "ssh-ed25519 AAAAsecond", 3000}));
  auto pinned = q().nodes.GetNode(ctx_, n.ID);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->SshHostKey, "ssh-ed25519 AAAAfirst");
  EXPECT_EQ(pinned->UpdatedAt, 2000);
  EXPECT_TRUE(q().nodes.PinNodeHostKey(ctx_, {NewID(), "k", 1}));  // no such node: success
}

TEST_F(NodeStatementsTest, ConcurrentPinsStoreOneKey) {
  Node n = MustCreate("n1");
  // The second update waits for the row lock and, at PostgreSQL's default isolation level, checks
  // its condition again on the row the first has committed. It then finds a key already there.
  // Reading the node first and writing afterwards would let the second key win.
  RaceAfterHeldWrite(
      [&](Queries& first) {
        EXPECT_TRUE(first.nodes.PinNodeHostKey(ctx_, {n.ID, "ssh-ed25519 AAAAfirst", 2000}));
      },
      [&](Queries& second) {
        EXPECT_TRUE(second.nodes.PinNodeHostKey(ctx_, {n.ID, "ssh-ed25519 AAAAsecond", 3000}));
      });
  auto pinned = q().nodes.GetNode(ctx_, n.ID);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->SshHostKey, "ssh-ed25519 AAAAfirst");
  EXPECT_EQ(pinned->UpdatedAt, 2000);
}

TEST_F(NodeStatementsTest, ContactOutcomesAndKeys) {
  Node n = MustCreate("n1");
  // An error updates the message and the time only; the status stays "pending".
  auto err = q().nodes.RecordNodeError(ctx_, {n.ID, "connection refused", 1100});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->LastError, "connection refused");
  EXPECT_EQ(err->UpdatedAt, 1100);
  EXPECT_EQ(err->Status, "pending");

  // A successful contact sets version and status and clears the error. The one time passed in,
  // 1200, becomes both LastSeenAt and UpdatedAt.
  auto reachable = q().nodes.RecordNodeReachable(ctx_, {n.ID, "1.4.2", "active", 1200});
  ASSERT_TRUE(reachable);
  EXPECT_EQ(reachable->Version, "1.4.2");
  EXPECT_EQ(reachable->Status, "active");
  EXPECT_EQ(reachable->LastSeenAt, 1200);
  EXPECT_EQ(reachable->UpdatedAt, 1200);
  EXPECT_FALSE(reachable->LastError.has_value());

  // Puts an error back so that RecordNodeApplied has one to clear.
  ASSERT_TRUE(q().nodes.RecordNodeError(ctx_, {n.ID, "apply failed", 1300}));
  ASSERT_TRUE(q().nodes.RecordNodeApplied(ctx_, {n.ID, "sha256:abc", 1400}));
  // RecordNodeApplied is checked by reading the node, and this copy also serves as the reference
  // for the refused updates below.
  auto applied = q().nodes.GetNode(ctx_, n.ID);
  EXPECT_EQ(applied->LastAppliedHash, "sha256:abc");
  EXPECT_EQ(applied->LastSeenAt, 1400);
  EXPECT_EQ(applied->UpdatedAt, 1400);
  EXPECT_FALSE(applied->LastError.has_value());

  // An absent LastSeenAt would leave updated_at null: refused, nothing changes.
  EXPECT_EQ(
      q().nodes.RecordNodeApplied(ctx_, {n.ID, "sha256:def", std::nullopt}).error().SqlState(),
      "23502");
  EXPECT_EQ(
      q().nodes.RecordNodeReachable(ctx_, {n.ID, "2.0", "active", std::nullopt}).error().SqlState(),
      "23502");
  // The whole row is compared, so a partial write of the hash or the version would be seen too.
  EXPECT_EQ(*q().nodes.GetNode(ctx_, n.ID), *applied);

  auto status = q().nodes.SetNodeStatus(ctx_, {n.ID, "draining", 1500});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "draining");
  EXPECT_EQ(q().nodes.SetNodeStatus(ctx_, {n.ID, "gone", 1501}).error().SqlState(), "23514");

  // An absent key is written as null here and removes "wgpub=", unlike PinNodeHostKey, where an
  // absent key changes no key.
  ASSERT_TRUE(q().nodes.SetNodeWireguard(ctx_, {n.ID, std::nullopt, "10.8.0.9", 1600}));
  ASSERT_TRUE(q().nodes.SetNodeTenantWireguard(ctx_, {n.ID, "tunnelpub=", 1700}));
  // 1700 is the later of the two stamps; the tunnel key was set without disturbing the address
  // 10.8.0.9.
  auto keys = q().nodes.GetNode(ctx_, n.ID);
  EXPECT_FALSE(keys->WgPublicKey.has_value());
  EXPECT_EQ(keys->WgIp, "10.8.0.9");
  EXPECT_EQ(keys->TenantWgPublicKey, "tunnelpub=");
  EXPECT_EQ(keys->UpdatedAt, 1700);
  // An absent tunnel key clears the stored one.
  ASSERT_TRUE(q().nodes.SetNodeTenantWireguard(ctx_, {n.ID, std::nullopt, 1800}));
  EXPECT_FALSE(q().nodes.GetNode(ctx_, n.ID)->TenantWgPublicKey.has_value());

  // The :one updates find no row for an unknown id; the :exec ones succeed.
  std::string unknown = NewID();
  EXPECT_TRUE(q().nodes.RecordNodeError(ctx_, {unknown, "x", 1}).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().nodes.RecordNodeReachable(ctx_, {unknown, {}, "active", 1})
                  .error()
                  .Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().nodes.SetNodeStatus(ctx_, {unknown, "active", 1}).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().nodes.SetNodeJumpHost(ctx_, {unknown, {}, 1}).error().Is(ErrorKind::kNoRows));
  EXPECT_TRUE(q().nodes.RecordNodeApplied(ctx_, {unknown, "h", 1}));
  EXPECT_TRUE(q().nodes.SetNodeWireguard(ctx_, {unknown, {}, {}, 1}));
  EXPECT_TRUE(q().nodes.DeleteNode(ctx_, unknown));
}

TEST_F(NodeStatementsTest, JumpHosts) {
  Node jump = MustCreate("jump");
  Node a = MustCreate("a");
  // One node gets its jump host at creation and the other through an update, so the deletion below
  // is checked for both ways.
  Node b = MustCreate("b", jump.ID);
  auto set = q().nodes.SetNodeJumpHost(ctx_, {a.ID, jump.ID, 2000});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->JumpNodeID, jump.ID);
  EXPECT_EQ(set->UpdatedAt, 2000);

  // A node may not jump through itself; the old jump node stays.
  EXPECT_EQ(q().nodes.SetNodeJumpHost(ctx_, {a.ID, a.ID, 2100}).error().SqlState(), "23514");
  EXPECT_EQ(q().nodes.GetNode(ctx_, a.ID)->JumpNodeID, jump.ID);

  // Deleting the jump node leaves its users without one.
  ASSERT_TRUE(q().nodes.DeleteNode(ctx_, jump.ID));
  EXPECT_TRUE(q().nodes.GetNode(ctx_, jump.ID).error().Is(ErrorKind::kNoRows));
  EXPECT_FALSE(q().nodes.GetNode(ctx_, a.ID)->JumpNodeID.has_value());
  EXPECT_FALSE(q().nodes.GetNode(ctx_, b.ID)->JumpNodeID.has_value());

  // The jump node is already gone at this point; clearing it again still matches the row and
  // returns it.
  auto cleared = q().nodes.SetNodeJumpHost(ctx_, {b.ID, std::nullopt, 2200});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->JumpNodeID.has_value());
}

TEST_F(NodeStatementsTest, OpenAICredentialKeyIsSealedAtRest) {
  auto cipher = SecretCipher::FromSecret("the tenant db secret");
  ASSERT_TRUE(cipher);
  // Seals and opens keys, while q() on the same pool has no cipher. The difference between the two
  // drives the checks below.
  Queries sq(*pool_, *cipher);
  std::string tenant = Tenant("acme");

  auto created =
      sq.openai.UpsertOpenAICredential(ctx_, {tenant, "proj_1", "sa_1", "sk-First", 100, 100});
  ASSERT_TRUE(created) << created.error().Message();
  // The returned row carries the key in readable form, although the column holds it sealed.
  EXPECT_EQ(*created, (TenantOpenaiCredential{tenant, "proj_1", "sa_1", "sk-First", 100, 100}));
  // Reads the column by plain SQL, past the statements that would open the key.
  auto at_rest = [&] {
    auto row = pool_->QueryRowContext(
        ctx_, "SELECT api_key FROM tenant_openai_credential WHERE tenant_id = $1",
        dbx::Args(tenant));
    EXPECT_TRUE(row);
    return row ? std::string(row->Text(0)) : std::string();
  };
  // The marker shows that the value is sealed, and the search after it shows that the key is not
  // also kept in readable form.
  EXPECT_TRUE(at_rest().starts_with(SecretCipher::kMarker));
  EXPECT_EQ(at_rest().find("sk-First"), std::string::npos);

  // An upsert overwrites project, account, key and updated_at, keeps created_at.
  auto updated =
      sq.openai.UpsertOpenAICredential(ctx_, {tenant, "proj_2", "sa_2", "sk-Second", 900, 200});
  ASSERT_TRUE(updated);
  // The call passed 900 as the creation time, but the row keeps 100; only the update time moves,
  // to 200.
  EXPECT_EQ(*updated, (TenantOpenaiCredential{tenant, "proj_2", "sa_2", "sk-Second", 100, 200}));
  EXPECT_EQ(*sq.openai.GetOpenAICredential(ctx_, tenant), *updated);

  // A key stored before encryption reads unchanged; without a cipher nothing
  // is written and a sealed key is not passed on as text.
  Exec("UPDATE tenant_openai_credential SET api_key = 'sk-legacy' WHERE tenant_id = $1",
       dbx::Args(tenant));
  EXPECT_EQ(sq.openai.GetOpenAICredential(ctx_, tenant)->ApiKey, "sk-legacy");
  // Refused, not stored as plain text; the next read shows that the earlier key is still in place.
  EXPECT_FALSE(q().openai.UpsertOpenAICredential(ctx_, {tenant, "p", "s", "sk-x", 1, 300}));
  EXPECT_EQ(sq.openai.GetOpenAICredential(ctx_, tenant)->ApiKey, "sk-legacy");
  // Replaces the plain key with a sealed one, so that the read without a cipher on the next line
  // has something it must refuse.
  ASSERT_TRUE(sq.openai.UpsertOpenAICredential(ctx_, {tenant, "p", "s", "sk-Third", 1, 400}));
  EXPECT_FALSE(q().openai.GetOpenAICredential(ctx_, tenant));

  // Unknown tenant: refused by the foreign key; delete and read back nothing.
  EXPECT_EQ(
      sq.openai.UpsertOpenAICredential(ctx_, {NewID(), "p", "s", "k", 1, 1}).error().SqlState(),
      "23503");
  ASSERT_TRUE(sq.openai.DeleteOpenAICredential(ctx_, tenant));
  EXPECT_TRUE(sq.openai.GetOpenAICredential(ctx_, tenant).error().Is(ErrorKind::kNoRows));
  // Deleting a credential that is already gone counts as success.
  EXPECT_TRUE(sq.openai.DeleteOpenAICredential(ctx_, tenant));
}

// Many tenants' credentials in one read: only the named tenants that have
// one, keys opened; a key that does not open fails the whole list.
TEST_F(NodeStatementsTest, OpenAICredentialsReadSetWise) {
  auto cipher = SecretCipher::FromSecret("the tenant db secret");
  ASSERT_TRUE(cipher);
  Queries sq(*pool_, *cipher);
  std::string a = Tenant("a");
  std::string b = Tenant("b");
  std::string bare = Tenant("bare");
  std::string unnamed = Tenant("unnamed");
  // Three tenants get a credential, and "bare" gets none. "unnamed" has one but is not asked for
  // below, so it must not appear.
  for (const auto& [id, key] : {std::pair{a, "sk-A"}, {b, "sk-B"}, {unnamed, "sk-U"}}) {
    ASSERT_TRUE(sq.openai.UpsertOpenAICredential(ctx_, {id, "p-" + id, "s-" + id, key, 5, 6}));
  }

  // A tenant without a credential and an id without a tenant are simply left out; neither is an
  // error.
  auto rows = sq.openai.ListOpenAICredentialsByTenants(ctx_, {a, b, bare, NewID()});
  ASSERT_TRUE(rows) << rows.error().Message();
  // Keyed by tenant, so the comparison does not depend on the order in which the rows come back.
  std::map<std::string, TenantOpenaiCredential> got;
  for (const auto& r : *rows) got[r.TenantID] = r;
  EXPECT_EQ(got, (std::map<std::string, TenantOpenaiCredential>{
                     {a, {a, "p-" + a, "s-" + a, "sk-A", 5, 6}},
                     {b, {b, "p-" + b, "s-" + b, "sk-B", 5, 6}}}));
  // An empty list of tenants is a success with no rows, not a request for all credentials.
  EXPECT_TRUE(sq.openai.ListOpenAICredentialsByTenants(ctx_, {})->empty());

  auto other = SecretCipher::FromSecret("another secret");
  ASSERT_TRUE(other);
  // Stores b's key again under a different secret, so the first cipher can no longer open it while
  // a's key remains readable.
  ASSERT_TRUE(
      Queries(*pool_, *other).openai.UpsertOpenAICredential(ctx_, {b, "p", "s", "sk-X", 1, 7}));
  // One key that does not open makes the whole call fail; a's credential is not returned as a
  // partial result.
  auto broken = sq.openai.ListOpenAICredentialsByTenants(ctx_, {a, b});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("read the AI credential's key: "))
      << broken.error().Message();
}

}  // namespace
}  // namespace steerd::db::catalogue_b
