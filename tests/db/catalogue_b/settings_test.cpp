// Settings, audit entries and releases.

#include <gtest/gtest.h>

#include <algorithm>

#include "db/catalogue_b/fixture.h"

namespace steerd::db::catalogue_b {
namespace {

class SettingsStatementsTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    auto cipher = SecretCipher::FromSecret("the tenant db secret");
    ASSERT_TRUE(cipher);
    cipher_ = *cipher;
  }
  Queries sq() { return Queries(*pool_, cipher_); }
  std::string AtRest(const std::string& key) {
    auto row = pool_->QueryRowContext(ctx_, "SELECT value FROM control_setting WHERE key = $1",
                                      dbx::Args(key));
    EXPECT_TRUE(row) << key;
    return row ? std::string(row->Text(0)) : std::string();
  }
  std::shared_ptr<const SecretCipher> cipher_;
};

TEST_F(SettingsStatementsTest, UpsertOverwritesAndFirstWriteKeeps) {
  EXPECT_TRUE(
      sq().settings.GetControlSetting(ctx_, "backup.controlLastAt").error().Is(ErrorKind::kNoRows));
  auto first = sq().settings.UpsertControlSetting(ctx_, {"backup.controlLastAt", "100", 10, 10});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (ControlSetting{"backup.controlLastAt", "100", 10, 10}));
  auto second = sq().settings.UpsertControlSetting(ctx_, {"backup.controlLastAt", "200", 99, 20});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (ControlSetting{"backup.controlLastAt", "200", 10, 20}));

  auto won = sq().settings.UpsertControlSettingFirstWriteWins(
      ctx_, {"packages.preview.main", "a", 30, 30});
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, (ControlSetting{"packages.preview.main", "a", 30, 30}));
  auto kept = sq().settings.UpsertControlSettingFirstWriteWins(
      ctx_, {"packages.preview.main", "b", 40, 41});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *won);
  EXPECT_EQ(*sq().settings.GetControlSetting(ctx_, "packages.preview.main"), *won);

  // Ordinary values are stored as given, even when they look sealed.
  ASSERT_TRUE(sq().settings.UpsertControlSetting(ctx_, {"odd", "enc:v1:not-sealed", 1, 1}));
  EXPECT_EQ(AtRest("odd"), "enc:v1:not-sealed");
  EXPECT_EQ(sq().settings.GetControlSetting(ctx_, "odd")->Value, "enc:v1:not-sealed");
}

TEST_F(SettingsStatementsTest, SecretValuesAreSealedAtRest) {
  for (const char* key : {"auth.sessionSecret", "feedback.hmacSecret", "control.hmacSecret",
                          "openai.preview_credential"}) {
    SCOPED_TRACE(key);
    std::string plain = std::string("plain-") + key;
    auto stored = sq().settings.UpsertControlSettingFirstWriteWins(ctx_, {key, plain, 5, 5});
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Value, plain);
    EXPECT_TRUE(AtRest(key).starts_with(SecretCipher::kMarker));
    EXPECT_EQ(AtRest(key).find(plain), std::string::npos);
    // The earlier writer's value comes back plain to a later first writer.
    auto again = sq().settings.UpsertControlSettingFirstWriteWins(ctx_, {key, "other", 6, 6});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (ControlSetting{key, plain, 5, 5}));
    EXPECT_EQ(sq().settings.GetControlSetting(ctx_, key)->Value, plain);
    auto replaced = sq().settings.UpsertControlSetting(ctx_, {key, "rotated", 7, 7});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->Value, "rotated");
    EXPECT_TRUE(AtRest(key).starts_with(SecretCipher::kMarker));
  }
  // A secret stored before encryption reads unchanged.
  Exec("UPDATE control_setting SET value = 'legacy' WHERE key = 'control.hmacSecret'");
  EXPECT_EQ(sq().settings.GetControlSetting(ctx_, "control.hmacSecret")->Value, "legacy");
  // A sealed value does not open under another key.
  Exec(
      "UPDATE control_setting SET value = (SELECT value FROM control_setting WHERE key = "
      "'auth.sessionSecret') WHERE key = 'feedback.hmacSecret'");
  EXPECT_FALSE(sq().settings.GetControlSetting(ctx_, "feedback.hmacSecret"));
  // Without a key a secret is neither written nor read.
  EXPECT_FALSE(q().settings.UpsertControlSetting(ctx_, {"auth.sessionSecret", "x", 8, 8}));
  EXPECT_FALSE(q().settings.GetControlSetting(ctx_, "auth.sessionSecret"));
  EXPECT_EQ(sq().settings.GetControlSetting(ctx_, "auth.sessionSecret")->Value, "rotated");
}

TEST_F(SettingsStatementsTest, ConcurrentFirstWritesAgreeOnOneValue) {
  std::optional<ControlSetting> first_seen, second_seen;
  RaceAfterHeldWrite(
      [&](Queries& first) {
        auto r = first.settings.UpsertControlSettingFirstWriteWins(
            ctx_, {"feedback.hmacSecret", "from-first", 1, 1});
        EXPECT_TRUE(r) << r.error().Message();
        if (r) first_seen = *r;
      },
      [&](Queries& second) {
        auto r = second.settings.UpsertControlSettingFirstWriteWins(
            ctx_, {"feedback.hmacSecret", "from-second", 2, 2});
        EXPECT_TRUE(r) << r.error().Message();
        if (r) second_seen = *r;
      },
      cipher_);
  const ControlSetting want{"feedback.hmacSecret", "from-first", 1, 1};
  EXPECT_EQ(first_seen, want);
  EXPECT_EQ(second_seen, want);
  EXPECT_EQ(*sq().settings.GetControlSetting(ctx_, "feedback.hmacSecret"), want);
}

TEST_F(SettingsStatementsTest, AuditLogFiltersAndPagesWithoutGaps) {
  // Five entries share one instant; paging by two must see each exactly once.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    CreateAuditLogParams p{NewID(), "operator", "tenant.update", "tenant", "t1", std::nullopt, 500};
    if (i == 0) p.Payload = R"({"display_name":"Acme"})";
    auto e = q().audit.CreateAuditLog(ctx_, p);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(*e, (AuditLog{p.ID, "operator", "tenant.update", "tenant", "t1", p.Payload, 500}));
    ids.push_back(p.ID);
  }
  ASSERT_TRUE(
      q().audit.CreateAuditLog(ctx_, {NewID(), "system", "node.create", "node", "n1", {}, 900}));
  ASSERT_TRUE(q().audit.CreateAuditLog(
      ctx_, {NewID(), "system", "tenant.create", "tenant", "t2", {}, 100}));

  auto all = q().audit.ListAuditLog(ctx_, {std::nullopt, std::nullopt, 0, 100});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 7u);
  EXPECT_EQ(all->front().Action, "node.create");
  EXPECT_EQ(all->back().TargetID, "t2");

  std::vector<std::string> paged;
  for (int offset = 0;; offset += 2) {
    auto page = q().audit.ListAuditLog(ctx_, {"tenant", "t1", offset, 2});
    ASSERT_TRUE(page) << page.error().Message();
    if (page->empty()) break;
    for (const auto& e : *page) paged.push_back(e.ID);
  }
  std::vector<std::string> want = ids;
  std::sort(want.rbegin(), want.rend());  // equal instants: id descending
  EXPECT_EQ(paged, want);

  auto by_type = q().audit.ListAuditLog(ctx_, {"tenant", std::nullopt, 0, 100});
  ASSERT_TRUE(by_type);
  EXPECT_EQ(by_type->size(), 6u);
  auto by_id = q().audit.ListAuditLog(ctx_, {std::nullopt, "n1", 0, 100});
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_TRUE(q().audit.ListAuditLog(ctx_, {"release", std::nullopt, 0, 10})->empty());
}

TEST_F(SettingsStatementsTest, ReleasesNewestFirst) {
  auto first =
      q().releases.CreateRelease(ctx_, {NewID(), "reg/steerd:1.0", "stable", "draft", 100});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->State, "draft");
  EXPECT_FALSE(first->PromotedAt.has_value());
  CreateReleaseParams halted{NewID(), "reg/steerd:1.1", "beta", "halted", 200, 250, "crash loop"};
  auto second = q().releases.CreateRelease(ctx_, halted);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            (Release{halted.ID, "reg/steerd:1.1", "beta", "halted", 200, 250, "crash loop"}));
  ASSERT_TRUE(
      q().releases.CreateRelease(ctx_, {NewID(), "reg/steerd:1.2", "stable", "draft", 300}));

  auto list = q().releases.ListReleases(ctx_, {2, 0});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).ImageRef, "reg/steerd:1.2");
  EXPECT_EQ(list->at(1), *second);
  auto rest = q().releases.ListReleases(ctx_, {2, 2});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front(), *first);
  EXPECT_TRUE(q().releases.ListReleases(ctx_, {2, 3})->empty());
}

}  // namespace
}  // namespace steerd::db::catalogue_b
