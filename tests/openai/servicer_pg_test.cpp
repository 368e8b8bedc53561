// The credential servicer against the fake administration API and a
// throwaway control database.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "db/secret.h"
#include "openai/servicer.h"
#include "support/openai/fake_admin.h"
#include "support/tenant/pg_fixture.h"
#include "support/tenant/rows.h"

namespace steerd::openai {
namespace {

using testing::FakeOpenAIAdmin;

// Joins the tenant tables of the base fixture with a fake administration API, a cipher for stored
// keys and a list of logged lines.
class ServicerTest : public testrows::TenantTablesTest {
 protected:
  // The base runs first because it provides pool_ and ctx_. The previews' shared credential sits
  // in control_setting under one fixed key, and a row left there would be read back where a test
  // expects a key to be minted.
  void SetUp() override {
    TenantTablesTest::SetUp();
    auto r = pool_->ExecContext(ctx_, "DELETE FROM control_setting WHERE key = $1",
                                dbx::Args(std::string(kPreviewCredentialKey)));
    ASSERT_TRUE(r) << r.error().Message();
    auto cipher = db::SecretCipher::FromSecret("tenant-db-secret");
    ASSERT_TRUE(cipher);
    cipher_ = *cipher;
  }

  // Without a client, s.client stays null, which stands for a deployment with no admin key. The
  // callbacks refer to the fixture, so a Servicer built from these settings must not outlive it.
  ServicerSettings Settings(bool with_client = true) {
    ServicerSettings s;
    if (with_client) {
      Client::Options o;
      o.AdminKey = "sk-admin-test";
      o.BaseURL = fake_.base_url();
      // Retries go on at once, without waiting.
      o.Sleep = [](const Context&, std::chrono::milliseconds) { return true; };
      s.client = std::make_shared<Client>(o);
    }
    // Uses the fixture's cipher, so rows a test writes through its own db::Queries with cipher_
    // can be opened by the servicer.
    s.queries.emplace(*pool_, cipher_);
    s.ProjectPrefix = "vyr-prod-";
    s.Logger = [this](std::string_view line) { lines_.emplace_back(line); };
    // A fixed clock keeps results the same from run to run.
    s.Now = [] { return int64_t{1700000000000}; };
    return s;
  }

  // Expects rather than asserts, since a function that returns a value cannot use ASSERT. On
  // failure the test goes on with an empty ID.
  std::string NewTenant(const std::string& slug, const std::string& kind = "tenant") {
    auto id = testrows::Tenant(*pool_, slug, kind);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  std::string StoredColumn(const std::string& sql, const std::string& arg) {
    auto rows = pool_->QueryContext(ctx_, sql, dbx::Args(arg));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->Empty() ? std::string(rows->At(0).Text(0)) : "<none>";
  }

  FakeOpenAIAdmin fake_;
  std::shared_ptr<const db::SecretCipher> cipher_;
  std::vector<std::string> lines_;
};

TEST_F(ServicerTest, SharedKeyWinsForEveryKindAndIsNeverRevoked) {
  auto s = Settings();
  // The padding must be trimmed: the expected key has none.
  s.SharedKey = "  sk-shared  ";
  Servicer servicer(s);
  std::string id = NewTenant("acme");
  for (std::string kind : {"tenant", "preview"}) {
    auto a = servicer.CredentialFor(ctx_, id, "acme", kind);
    auto b = servicer.EnsureCredential(ctx_, id, "acme", kind);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, "sk-shared");
    EXPECT_EQ(*b, "sk-shared");
    // Revoking succeeds but changes nothing, because the shared key belongs to no single tenant.
    EXPECT_TRUE(servicer.RevokeCredential(ctx_, id, "acme", kind));
  }
  EXPECT_EQ(servicer.StoredCredentials(ctx_, {{id, "acme", "tenant"}}),
            (reconcile::CredentialKeys{{id, "sk-shared"}}));
  // A client is configured here, yet with a shared key none of these calls may reach the API.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ServicerTest, WithoutAnyKeyTenantsGetNone) {
  Servicer servicer(Settings(/*with_client=*/false));
  std::string id = NewTenant("acme");
  // The fallback "x" separates the two outcomes: a failed call would give "x", while a successful
  // one without a key gives the empty string.
  EXPECT_EQ(servicer.EnsureCredential(ctx_, id, "acme", "tenant").value_or("x"), "");
  EXPECT_EQ(servicer.CredentialFor(ctx_, id, "acme", "tenant").value_or("x"), "");
  // The tenant is listed with an empty key, not left out. An absent entry means that the read
  // failed, as StoredCredentialsAnswerAsEachTenantsOwnRead shows.
  EXPECT_EQ(servicer.StoredCredentials(ctx_, {{id, "acme", "tenant"}}),
            (reconcile::CredentialKeys{{id, ""}}));
  EXPECT_TRUE(servicer.RevokeCredential(ctx_, id, "acme", "tenant"));
}

TEST_F(ServicerTest, IssuesOnceStoresSealedAndRevokes) {
  Servicer servicer(Settings());
  std::string id = NewTenant("acme");
  // CredentialFor just reads. It must not mint a key for a tenant that has none yet.
  EXPECT_EQ(servicer.CredentialFor(ctx_, id, "acme", "tenant").value_or("x"), "");

  auto key = servicer.EnsureCredential(ctx_, id, "acme", "tenant");
  ASSERT_TRUE(key) << key.error().Message();
  // Exactly one key was minted, and it is the one returned.
  ASSERT_EQ(fake_.minted_keys(), std::vector<std::string>{*key});
  ASSERT_EQ(fake_.projects().size(), 1u);
  auto project = fake_.projects()[0];
  EXPECT_EQ(project.name, "vyr-prod-acme");
  ASSERT_EQ(fake_.accounts(project.id).size(), 1u);
  std::string account = fake_.accounts(project.id)[0];
  // Comparing the whole list also shows that the key itself is not logged, just the IDs of the
  // project and the account.
  EXPECT_EQ(lines_, std::vector<std::string>{"openai: issued credential for tenant acme (project " +
                                             project.id + ", service account " + account + ")"});

  // At rest the key is sealed.
  std::string stored =
      StoredColumn("SELECT api_key FROM tenant_openai_credential WHERE tenant_id = $1", id);
  EXPECT_TRUE(db::SecretCipher::IsSealed(stored)) << stored;
  // Guards against a value that looks sealed but still holds the plain key somewhere inside.
  EXPECT_EQ(stored.find(*key), std::string::npos);

  // Later passes read it back without calling the API.
  fake_.ClearRequests();
  EXPECT_EQ(servicer.EnsureCredential(ctx_, id, "acme", "tenant").value_or(""), *key);
  EXPECT_EQ(servicer.CredentialFor(ctx_, id, "acme", "tenant").value_or(""), *key);
  EXPECT_TRUE(fake_.requests().empty());

  lines_.clear();
  auto st = servicer.RevokeCredential(ctx_, id, "acme", "tenant");
  ASSERT_TRUE(st) << st.error().Message();
  // Revoking deletes the service account, archives the project and removes the row.
  EXPECT_TRUE(fake_.accounts(project.id).empty());
  EXPECT_TRUE(fake_.projects()[0].archived);
  EXPECT_EQ(StoredColumn("SELECT count(*) FROM tenant_openai_credential WHERE tenant_id = $1", id),
            "0");
  EXPECT_EQ(lines_,
            std::vector<std::string>{"openai: revoked credential for tenant acme (project " +
                                     project.id + " archived)"});
  fake_.ClearRequests();
  // With the row gone there is nothing left to revoke, so a repeated call succeeds without a
  // request.
  EXPECT_TRUE(servicer.RevokeCredential(ctx_, id, "acme", "tenant"));
  EXPECT_TRUE(fake_.requests().empty());

  // A new life of the slug gets a fresh project: the archived one is not listed.
  auto again = servicer.EnsureCredential(ctx_, id, "acme", "tenant");
  ASSERT_TRUE(again) << again.error().Message();
  // The archived project keeps its place in the fake's list, so the new one makes two.
  EXPECT_EQ(fake_.projects().size(), 2u);
}

TEST_F(ServicerTest, ARetriedPassNeverLeavesASecondLiveKey) {
  Servicer servicer(Settings());
  // No tenant row: storing fails after minting.
  std::string missing = "01900000-0000-7000-8000-000000000001";
  // The project and the account are created before the row is written, and that write fails
  // because no tenant has this ID.
  auto failed = servicer.EnsureCredential(ctx_, missing, "acme", "tenant");
  ASSERT_FALSE(failed);
  std::string project = fake_.projects().at(0).id;
  std::string orphan = fake_.accounts(project).at(0);
  // The message has to name both IDs, as no row records them and somebody may need to find the
  // account by hand.
  EXPECT_TRUE(failed.error().Message().starts_with(
      "store OpenAI credential for acme (service account " + orphan + " in project " + project +
      " is now orphaned and must be deleted by hand): "))
      << failed.error().Message();
  // 23503 is PostgreSQL's foreign key violation. The code must survive the wrapping of the message
  // so that callers can still tell the cause.
  EXPECT_EQ(failed.error().SqlState(), "23503");

  // The new tenant has another ID but the same slug, and so the same project name. That is how the
  // second pass meets the leftover account.
  std::string id = NewTenant("acme");
  auto key = servicer.EnsureCredential(ctx_, id, "acme", "tenant");
  ASSERT_TRUE(key) << key.error().Message();
  auto live = fake_.accounts(project);
  // One live account that is not the orphan: the old one was deleted and a new one minted, since a
  // key is returned only when its account is created and the lost one cannot be read again.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0], orphan);
  EXPECT_EQ(fake_.projects().size(), 1u);  // the project is reused
}

// A key minted for a tenant whose rows went meanwhile is recorded nowhere:
// it is found by its slug and revoked, and nothing else is touched.
TEST_F(ServicerTest, AnUnrecordedKeyIsRevokedByItsSlug) {
  Servicer servicer(Settings());
  std::string gone = "01900000-0000-7000-8000-000000000002";
  // Fails in the same way as above, after minting, and leaves an account that no row points to.
  ASSERT_FALSE(servicer.EnsureCredential(ctx_, gone, "acme", "tenant"));
  std::string project = fake_.projects().at(0).id;
  ASSERT_EQ(fake_.accounts(project).size(), 1u);

  // Takes no tenant ID, as the tenant may no longer exist. The slug and kind are enough to work
  // out the project name.
  auto st = servicer.RevokeUnrecorded(ctx_, "acme", "tenant");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fake_.accounts(project).empty());
  EXPECT_TRUE(fake_.projects().at(0).archived);
  EXPECT_EQ(lines_.back(),
            "openai: revoked the unrecorded credential of acme (project " + project + " archived)");

  // Asked again it finds no project; previews' shared credential is never
  // its to revoke.
  fake_.ClearRequests();
  EXPECT_TRUE(servicer.RevokeUnrecorded(ctx_, "acme", "tenant"));
  // The one request is the project lookup. The archived project is not listed, so the search ends
  // there.
  EXPECT_EQ(fake_.requests().size(), 1u);
  fake_.ClearRequests();
  // For a preview it must stop before any request, since other previews may still use the shared
  // key.
  EXPECT_TRUE(servicer.RevokeUnrecorded(ctx_, "preview-a", "preview"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ServicerTest, RevocationToleratesGoneObjectsAndKeepsTheRowOnFailure) {
  Servicer servicer(Settings());
  std::string id = NewTenant("acme");
  db::Queries q(*pool_, cipher_);
  // The IDs name objects the fake never created, so without a fault each deletion answers 404.
  ASSERT_TRUE(q.openai.UpsertOpenAICredential(ctx_, {id, "proj_gone", "svc_gone", "sk-old", 1, 1}));

  // Answers just the first deletion, with an error that does not mean "already gone". The second
  // attempt then meets the fake's own 404.
  fake_.AddFault({"DELETE", "/v1/organization/projects/proj_gone/", 400,
                  R"({"error":{"message":"bad request","type":"invalid_request_error"}})", 1});
  auto failed = servicer.RevokeCredential(ctx_, id, "acme", "tenant");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "delete OpenAI service account: openai: 400: bad request");
  // The row must outlive a failed deletion. It holds the only IDs by which a later attempt can
  // find the account and the project.
  EXPECT_EQ(servicer.CredentialFor(ctx_, id, "acme", "tenant").value_or(""), "sk-old");

  // Both objects answer 404 now; the row still goes.
  auto st = servicer.RevokeCredential(ctx_, id, "acme", "tenant");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(servicer.CredentialFor(ctx_, id, "acme", "tenant").value_or("x"), "");
}

TEST_F(ServicerTest, PreviewsShareOneCredential) {
  Servicer servicer(Settings());
  std::string a = NewTenant("preview-a", "preview");
  std::string b = NewTenant("preview-b", "preview");
  auto ka = servicer.EnsureCredential(ctx_, a, "preview-a", "preview");
  ASSERT_TRUE(ka) << ka.error().Message();
  // The second preview has its own tenant row but gets the key already stored, so the count of
  // minted keys below stays at 1.
  auto kb = servicer.EnsureCredential(ctx_, b, "preview-b", "preview");
  ASSERT_TRUE(kb) << kb.error().Message();
  EXPECT_EQ(*ka, *kb);
  EXPECT_EQ(fake_.minted_keys().size(), 1u);
  // The project is named after the group and not after the preview that happened to come first.
  EXPECT_EQ(fake_.projects().at(0).name, "vyr-prod-previews");
  std::string stored = StoredColumn("SELECT value FROM control_setting WHERE key = $1",
                                    std::string(kPreviewCredentialKey));
  EXPECT_TRUE(db::SecretCipher::IsSealed(stored)) << stored;

  fake_.ClearRequests();
  // preview-b still depends on the key, so revoking for preview-a succeeds and touches nothing.
  EXPECT_TRUE(servicer.RevokeCredential(ctx_, a, "preview-a", "preview"));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(servicer.CredentialFor(ctx_, b, "preview-b", "preview").value_or(""), *ka);
}

// Many tenants' keys read at once are those each tenant's own read answers;
// a read that fails leaves its tenants to their own reads, which report it.
TEST_F(ServicerTest, StoredCredentialsAnswerAsEachTenantsOwnRead) {
  Servicer servicer(Settings());
  db::Queries q(*pool_, cipher_);
  std::string keyed = NewTenant("keyed");
  std::string bare = NewTenant("bare");
  // Has a stored key but is not among the holders. The exact comparison of the result shows that
  // it is not handed out.
  std::string unasked = NewTenant("unasked");
  std::string pa = NewTenant("preview-a", "preview");
  std::string pb = NewTenant("preview-b", "preview");
  ASSERT_TRUE(q.openai.UpsertOpenAICredential(ctx_, {keyed, "p1", "s1", "sk-keyed", 1, 1}));
  ASSERT_TRUE(q.openai.UpsertOpenAICredential(ctx_, {unasked, "p2", "s2", "sk-unasked", 1, 1}));
  // Creates the shared preview credential, which both pa and pb are expected to report.
  auto preview = servicer.EnsureCredential(ctx_, pa, "preview-a", "preview");
  ASSERT_TRUE(preview) << preview.error().Message();
  const std::vector<reconcile::CredentialHolder> holders = {{keyed, "keyed", "tenant"},
                                                            {bare, "bare", "tenant"},
                                                            {pa, "preview-a", "preview"},
                                                            {pb, "preview-b", "preview"}};
  // The single read that the bulk result has to agree with, tenant by tenant.
  auto own = [&](const reconcile::CredentialHolder& h) {
    return servicer.CredentialFor(ctx_, h.TenantID, h.Slug, h.Kind);
  };

  fake_.ClearRequests();
  auto keys = servicer.StoredCredentials(ctx_, holders);
  EXPECT_EQ(keys, (reconcile::CredentialKeys{
                      {keyed, "sk-keyed"}, {bare, ""}, {pa, *preview}, {pb, *preview}}));
  // "<failed>" equals none of the keys, so a failing single read cannot pass for a tenant with an
  // empty key.
  for (const auto& h : holders) EXPECT_EQ(own(h).value_or("<failed>"), keys[h.TenantID]);
  EXPECT_TRUE(fake_.requests().empty());

  // A key sealed under another secret does not open: the tenants' list
  // fails as a whole and each tenant's own read tells which one is broken.
  auto other = db::SecretCipher::FromSecret("another secret");
  ASSERT_TRUE(other);
  // Writes through another cipher over the same pool, so the row is in place but cannot be opened
  // with cipher_.
  ASSERT_TRUE(
      db::Queries(*pool_, *other)
          .openai.UpsertOpenAICredential(ctx_, {bare, "p3", "s3", "sk-sealed-elsewhere", 1, 1}));
  // The previews' shared credential unreadable as well.
  ASSERT_TRUE(pool_->ExecContext(ctx_, "UPDATE control_setting SET value = 'x' WHERE key = $1",
                                 dbx::Args(std::string(kPreviewCredentialKey))));
  // Both groups are missing altogether, even the tenant "keyed", whose own row is intact. Empty
  // strings here would wrongly say that these tenants have no key.
  EXPECT_TRUE(servicer.StoredCredentials(ctx_, holders).empty());
  // One broken row must not cost its neighbours their keys once each is read alone.
  EXPECT_EQ(own(holders[0]).value_or("<failed>"), "sk-keyed");
  auto broken = own(holders[1]);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with(
      "read stored OpenAI credential: read the AI credential's key: "))
      << broken.error().Message();
  auto shared = own(holders[2]);
  ASSERT_FALSE(shared);
  // The plain 'x' gets as far as the JSON decoding and fails there, unlike the wrongly sealed key,
  // which already fails when it is read.
  EXPECT_EQ(shared.error().Message(), "decode shared preview OpenAI credential: not a JSON object");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ServicerTest, AKeyWithoutTheManagementScopeIsExplained) {
  // The project lookup is the first request of EnsureCredential, so this fault stops it before
  // anything is created.
  fake_.AddFault({"GET", "/v1/organization/projects?", 403,
                  R"({"error":{"message":"Missing scopes: api.management.read","type":"x"}})", 1});
  Servicer servicer(Settings());
  std::string id = NewTenant("acme");
  auto key = servicer.EnsureCredential(ctx_, id, "acme", "tenant");
  ASSERT_FALSE(key);
  // The text is built in layers: the servicer names the step and the project, the client adds the
  // status and the API's message, and the hint about the admin key comes last.
  EXPECT_TRUE(key.error().Message().starts_with(
      "look up OpenAI project \"vyr-prod-acme\": openai: 403: Missing scopes: "
      "api.management.read (the configured admin key lacks"))
      << key.error().Message();
}

TEST(ProjectName, OneHyphenBetweenPrefixAndName) {
  // The prefix is trimmed, then joined by a single hyphen: "  team- " becomes "team-" and gives
  // "team-acme", while "vyr-prod" gets the hyphen it lacks. A blank prefix falls back to "vyr".
  struct Case {
    std::string prefix;
    std::string want;
  } cases[] = {
      {"vyr-prod-", "vyr-prod-acme"},
      {"vyr-prod", "vyr-prod-acme"},
      {"  team- ", "team-acme"},
      {"", "vyr-acme"},
      {"   ", "vyr-acme"},
  };
  for (const auto& c : cases) {
    // No client and no queries are set, so the name depends on the prefix and the slug alone.
    ServicerSettings s;
    s.ProjectPrefix = c.prefix;
    EXPECT_EQ(Servicer(s).ProjectName("acme"), c.want) << c.prefix;
  }
}

}  // namespace
}  // namespace steerd::openai
