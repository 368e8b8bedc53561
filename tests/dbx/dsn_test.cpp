#include "dbx/dsn.h"

#include <gtest/gtest.h>

namespace steerd::dbx {
namespace {

TEST(DsnTest, RedactHidesPasswordsInEveryForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgres://app:s3cret@db.example:5432/control?sslmode=disable",
       "postgres://app:xxxxx@db.example:5432/control?sslmode=disable"},
      {"postgresql://app@db/control?password=s3cret&sslmode=require",
       "postgresql://app@db/control?password=xxxxx&sslmode=require"},
      {"host=db user=app password=s3cret dbname=control",
       "host=db user=app password=xxxxx dbname=control"},
      {"host=db password = 'it\\'s a secret' dbname=control",
       "host=db password = xxxxx dbname=control"},
      {"postgres://app@db/control", "postgres://app@db/control"},
      {"host=db dbname=control", "host=db dbname=control"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDSN(c.in), c.want) << c.in;
}

TEST(DsnTest, WithDatabaseKeepsEverythingElse) {
  auto out = WithDatabase("postgres://app:pw@127.0.0.1:5433/postgres?sslmode=disable", "t_1");
  ASSERT_TRUE(out) << out.error().Message();
  auto name = DatabaseName(*out);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "t_1");
  EXPECT_NE(out->find("port='5433'"), std::string::npos) << *out;
  EXPECT_NE(out->find("password='pw'"), std::string::npos) << *out;

  auto quoted = WithDatabase("host=db password='a b\\'c'", "x");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find("password='a b\\'c'"), std::string::npos) << *quoted;
}

TEST(DsnTest, MalformedStringsFailWithoutEchoingThem) {
  auto bad = CheckDSN("postgres://app:topsecret@db/x?nosuchparam=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("topsecret"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(CheckDSN("host=db password='unterminated"));
  EXPECT_TRUE(CheckDSN("host=db dbname=x"));
}

}  // namespace
}  // namespace steerd::dbx
