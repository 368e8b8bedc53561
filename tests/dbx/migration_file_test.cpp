#include <gtest/gtest.h>

#include "dbx/migrate.h"
#include "dbx/schema.h"

namespace steerd::dbx {
namespace {

TEST(MigrationFileTest, SplitsAtSemicolonsOutsideQuotesAndComments) {
  auto got = SplitStatements(
      "CREATE TABLE a (x TEXT DEFAULT 'a;b');\n"
      "-- a comment; not a statement\n"
      "INSERT INTO a VALUES ('it''s;'); /* c;d */\n"
      "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $body$ SELECT 1; $body$;\n"
      "SELECT \"odd;name\" FROM a\n"
      "-- trailing comment only;\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "CREATE TABLE a (x TEXT DEFAULT 'a;b');");
  EXPECT_EQ(got[1], "-- a comment; not a statement\nINSERT INTO a VALUES ('it''s;');");
  EXPECT_EQ(got[2],
            "/* c;d */\nCREATE FUNCTION f() RETURNS int LANGUAGE sql AS $body$ SELECT 1; $body$;");
  EXPECT_EQ(got[3], "SELECT \"odd;name\" FROM a\n-- trailing comment only;");
}

TEST(MigrationFileTest, SectionsAndMarkedStatements) {
  Schema schema{{{"0002_b.sql",
                  "-- head\n-- +up\nCREATE TABLE b (x INT);\n-- +begin\nCREATE FUNCTION g() "
                  "RETURNS int LANGUAGE sql AS 'SELECT 1; SELECT 2';\n-- +end\n-- +down\nDROP "
                  "FUNCTION g;\nDROP TABLE b;\n"},
                 {"0001_a.sql", "-- +up\nCREATE TABLE a (x INT);\n"}}};
  auto got = LoadMigrations(schema);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].version, 1);
  EXPECT_EQ((*got)[0].name, "0001_a.sql");
  EXPECT_TRUE((*got)[0].down.empty());
  EXPECT_EQ((*got)[1].version, 2);
  ASSERT_EQ((*got)[1].up.size(), 2u);
  EXPECT_EQ((*got)[1].up[1],
            "CREATE FUNCTION g() RETURNS int LANGUAGE sql AS 'SELECT 1; SELECT 2';");
  EXPECT_EQ((*got)[1].down.size(), 2u);
}

TEST(MigrationFileTest, UnusableFileSetsAreRefused) {
  struct Case {
    Schema schema;
    const char* want;
  } cases[] = {
      {{{{"abc.sql", "-- +up\nSELECT 1;"}}}, "abc.sql: file name does not begin with a version"},
      {{{{"0001_a.txt", "-- +up\nSELECT 1;"}}}, "0001_a.txt: not a .sql file"},
      {{{{"0001_a.sql", "-- +up\nSELECT 1;"}, {"1_b.sql", "-- +up\nSELECT 1;"}}},
       "1_b.sql: version 1 appears twice"},
      {{{{"0001_a.sql", "SELECT 1;"}}}, "0001_a.sql: no -- +up section"},
      {{{{"0001_a.sql", "-- +up\n-- +begin\nSELECT 1;"}}}, "-- +begin without -- +end"},
  };
  for (const auto& c : cases) {
    auto got = LoadMigrations(c.schema);
    ASSERT_FALSE(got) << c.want;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

TEST(MigrationFileTest, ControlSchemaCarriesTheRepositoryFiles) {
  const Schema& schema = ControlSchema();
  auto got = LoadMigrations(schema);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<int64_t> versions;
  for (const auto& m : *got) versions.push_back(m.version);
  std::vector<int64_t> want = {1};
  for (int v = 3; v <= 39; ++v) want.push_back(v);
  EXPECT_EQ(versions, want);
  // Every file but the three newest tenant and node additions can be undone.
  for (const auto& m : *got) {
    bool undoable = m.version != 27 && m.version != 28 && m.version != 29;
    EXPECT_EQ(!m.down.empty(), undoable) << m.name;
  }
}

}  // namespace
}  // namespace steerd::dbx
