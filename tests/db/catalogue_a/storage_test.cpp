// The storage statements: one storage row per tenant, its connection string
// sealed at rest and read back plain, and the two columns that change later.

#include "fixture.h"

namespace steerd::db {
namespace {

class StorageStatementsTest : public testing::CatalogueTest {
 protected:
  CreateStorageParams Params(const std::string& tenant_id, const std::string& dsn) {
    CreateStorageParams p;
    p.ID = NewID();
    p.TenantID = tenant_id;
    p.Cluster = "main";
    p.DbName = "vyr_t_acme";
    p.AppDsn = dsn;
    p.BlobRef = "blob/acme";
    p.BackupPolicy = "daily";
    p.SchemaVersion = 0;
    p.SchemaStatus = "pending";
    p.CreatedAt = p.UpdatedAt = 5000;
    return p;
  }
};

TEST_F(StorageStatementsTest, CreateSealsTheConnectionStringAndReadsItBackPlain) {
  Tenant t = MakeTenant("acme");
  const std::string dsn = "postgres://app:Sup3rSecret@10.0.0.5:5432/vyr_t_acme";
  auto created = q().storage.CreateStorage(ctx_, Params(t.ID, dsn));
  ASSERT_TRUE(created) << created.error().Message();
  TenantStorage want{created->ID, t.ID, "main",    "vyr_t_acme", dsn,  "blob/acme",
                     "daily",     0,    "pending", std::nullopt, 5000, 5000};
  EXPECT_EQ(*created, want);

  std::string at_rest = Stored("SELECT app_dsn FROM tenant_storage WHERE tenant_id = $1", t.ID);
  EXPECT_TRUE(at_rest.starts_with(SecretCipher::kMarker)) << at_rest;
  EXPECT_EQ(at_rest.find("Sup3rSecret"), std::string::npos);

  auto got = q().storage.GetStorageByTenant(ctx_, t.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);

  // One storage row per tenant; the refused second row leaves the first as it was.
  auto second = q().storage.CreateStorage(ctx_, Params(t.ID, "postgres://other"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsUniqueViolation(second.error()));
  EXPECT_EQ(*q().storage.GetStorageByTenant(ctx_, t.ID), want);

  EXPECT_TRUE(q().storage.GetStorageByTenant(ctx_, NewID()).error().Is(ErrorKind::kNoRows));
}

TEST_F(StorageStatementsTest, StoredValuesWithoutTheMarkerOrWithoutAKey) {
  // A row written before encryption reads unchanged.
  Tenant legacy = MakeTenant("legacy");
  ASSERT_TRUE(pool_->ExecContext(
      ctx_,
      "INSERT INTO tenant_storage (id, tenant_id, cluster, db_name, app_dsn, blob_ref, "
      "backup_policy, created_at, updated_at) VALUES ($1, $2, 'main', 'db', "
      "'postgres://app:old@h/db', 'blob', 'daily', 1, 1)",
      dbx::Args(NewID(), legacy.ID)));
  auto got = q().storage.GetStorageByTenant(ctx_, legacy.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AppDsn, "postgres://app:old@h/db");
  EXPECT_EQ(got->SchemaVersion, 0);
  EXPECT_EQ(got->SchemaStatus, "pending");

  // Without a key nothing is written in the clear, and a sealed value is an
  // error that does not carry the secret.
  Tenant t = MakeTenant("keyless");
  Queries keyless(*pool_);
  auto refused = keyless.storage.CreateStorage(ctx_, Params(t.ID, "postgres://app:pw@h/db"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(q().storage.GetStorageByTenant(ctx_, t.ID));
  ASSERT_TRUE(q().storage.CreateStorage(ctx_, Params(t.ID, "postgres://app:pw@h/db")));
  auto unreadable = keyless.storage.GetStorageByTenant(ctx_, t.ID);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().find("pw@"), std::string::npos);
}

TEST_F(StorageStatementsTest, SchemaAndLastBackupChangeOnlyTheirColumns) {
  Tenant t = MakeTenant("acme");
  auto created = q().storage.CreateStorage(ctx_, Params(t.ID, "postgres://app:pw@h/db"));
  ASSERT_TRUE(created);

  ASSERT_TRUE(q().storage.UpdateStorageSchema(ctx_, {t.ID, 7, "ready", 6000}));
  ASSERT_TRUE(q().storage.UpdateStorageLastBackup(ctx_, {t.ID, 6500, 6600}));
  TenantStorage want = *created;
  want.SchemaVersion = 7;
  want.SchemaStatus = "ready";
  want.LastBackupAt = 6500;
  want.UpdatedAt = 6600;
  EXPECT_EQ(*q().storage.GetStorageByTenant(ctx_, t.ID), want);

  // The last backup only moves forward: an earlier instant, the same one or
  // none changes nothing; an unknown tenant changes nothing either.
  for (std::optional<int64_t> at :
       {std::optional<int64_t>(6400), std::optional<int64_t>(6500), std::optional<int64_t>()}) {
    ASSERT_TRUE(q().storage.UpdateStorageLastBackup(ctx_, {t.ID, at, 6700}));
    EXPECT_EQ(*q().storage.GetStorageByTenant(ctx_, t.ID), want);
  }
  ASSERT_TRUE(q().storage.UpdateStorageLastBackup(ctx_, {t.ID, 6501, 6800}));
  want.LastBackupAt = 6501;
  want.UpdatedAt = 6800;
  EXPECT_EQ(*q().storage.GetStorageByTenant(ctx_, t.ID), want);
  EXPECT_TRUE(q().storage.UpdateStorageSchema(ctx_, {NewID(), 9, "error", 1}));
  EXPECT_TRUE(q().storage.UpdateStorageLastBackup(ctx_, {NewID(), 1, 1}));

  // The table's check refuses a status outside its three values.
  auto bad = q().storage.UpdateStorageSchema(ctx_, {t.ID, 8, "done", 6800});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().SqlState(), "23514");
  EXPECT_EQ(q().storage.GetStorageByTenant(ctx_, t.ID)->SchemaStatus, "ready");

  // A tenant that does not exist is refused by the reference.
  auto orphan = q().storage.CreateStorage(ctx_, Params(NewID(), "postgres://x"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().SqlState(), "23503");
}

}  // namespace
}  // namespace steerd::db
