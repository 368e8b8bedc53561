// Secret-bearing values through the query object and a real table: what is
// stored is sealed, what is read back is plain, and stored values written
// before encryption still read.

#include <gtest/gtest.h>

#include <memory>

#include "core/id.h"
#include "db/queries.h"
#include "support/pg/database_test.h"

namespace steerd::db {
namespace {

class SecretStorageTest : public testpg::DatabaseTest<> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto cipher = SecretCipher::FromSecret("the tenant db secret");
    ASSERT_TRUE(cipher);
    cipher_ = *cipher;
  }

  std::shared_ptr<const SecretCipher> cipher_;
};

TEST_F(SecretStorageTest, AppDsnIsSealedAtRestAndReadBackPlain) {
  Queries q(*pool_, cipher_);

  auto create = [&](const std::string& slug) {
    CreateTenantParams p{NewID(), slug, slug, "active", "hosted", "tenant"};
    p.CreatedAt = p.UpdatedAt = 1;
    auto t = q.tenants.CreateTenant(ctx_, p);
    EXPECT_TRUE(t) << t.error().Message();
    return t->ID;
  };
  auto store = [&](const std::string& tenant_id, const std::string& dsn) {
    auto r = pool_->ExecContext(
        ctx_,
        "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
        "backup_policy, created_at, updated_at) VALUES ($1, $2, 'main', 'db', $3, 'blob', "
        "'daily', 1, 1)",
        dbx::Args(NewID(), tenant_id, dsn));
    ASSERT_TRUE(r) << r.error().Message();
  };
  auto stored = [&](const std::string& tenant_id) {
    auto row = pool_->QueryRowContext(
        ctx_, "SELECT app_dsn FROM tenant_storage WHERE tenant_id = $1", dbx::Args(tenant_id));
    EXPECT_TRUE(row);
    return std::string(row->Text(0));
  };

  std::string plain = "postgres://app:Sup3rSecret@127.0.0.1/vyr_t_a";
  std::string sealed_id = create("a");
  auto sealed = q.handle.SealSecret(plain, kTenantStorageAppDsn);
  ASSERT_TRUE(sealed);
  store(sealed_id, *sealed);
  std::string at_rest = stored(sealed_id);
  EXPECT_TRUE(at_rest.starts_with("enc:v1:"));
  EXPECT_EQ(at_rest.find("Sup3rSecret"), std::string::npos);
  auto opened = q.handle.OpenSecret(at_rest, kTenantStorageAppDsn);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);

  // A row written before encryption reads unchanged.
  std::string legacy_id = create("b");
  store(legacy_id, "postgres://app:old@127.0.0.1/vyr_t_b");
  auto legacy = q.handle.OpenSecret(stored(legacy_id), kTenantStorageAppDsn);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, "postgres://app:old@127.0.0.1/vyr_t_b");

  // A sealed value changed in the database is an error, not text.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_,
      "UPDATE tenant_storage SET app_dsn = overlay(app_dsn placing 'AAAA' from 20 for 4) "
      "WHERE tenant_id = $1",
      dbx::Args(sealed_id)));
  auto tampered = q.handle.OpenSecret(stored(sealed_id), kTenantStorageAppDsn);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Message().find("Sup3rSecret"), std::string::npos);

  // Without a key nothing is sealed, and marked values cannot be read.
  Queries keyless(*pool_);
  EXPECT_FALSE(keyless.handle.SealSecret(plain, kTenantStorageAppDsn));
  EXPECT_FALSE(keyless.handle.OpenSecret(*sealed, kTenantStorageAppDsn));
  EXPECT_EQ(*keyless.handle.OpenSecret("clear", kTenantStorageAppDsn), "clear");
}

// A query object moved or assigned as a whole still seals and opens through
// every table's statements: no copy of the handle is left without its cipher.
TEST_F(SecretStorageTest, TablesKeepTheCipherWhenTheWholeIsMovedOrAssigned) {
  Queries original(*pool_, cipher_);
  Queries assigned(*pool_);
  assigned = std::move(original);
  Queries moved(std::move(assigned));

  auto written = moved.settings.UpsertControlSetting(ctx_, {"feedback.hmacSecret", "s3cret", 1, 1});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->Value, "s3cret");
  auto row = pool_->QueryRowContext(
      ctx_, "SELECT value FROM control_setting WHERE key = 'feedback.hmacSecret'", {});
  ASSERT_TRUE(row);
  EXPECT_TRUE(std::string(row->Text(0)).starts_with("enc:v1:"));
  auto read = moved.WithTx(*pool_).settings.GetControlSetting(ctx_, "feedback.hmacSecret");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Value, "s3cret");
}

}  // namespace
}  // namespace steerd::db
