/*
 * Checks that an Error stays testable by kind, SQL state and sentinel identity while its text
 * grows. Wrap puts context in front, Append adds detail behind, As adds a kind without touching
 * the words, and Join and ErrorList combine several errors into one. The tests look through these
 * layers from the outermost error, as a caller would.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace steerd {
namespace {

TEST(ErrorTest, WrapKeepsKindAndSqlStateTestable) {
  Error db = Error::Db("ERROR: duplicate key value violates unique constraint \"t_slug\"", "23505");
  Error wrapped = db.Wrap("insert tenant").Wrap("create tenant acme");
  EXPECT_EQ(wrapped.Message(),
            "create tenant acme: insert tenant: ERROR: duplicate key value violates unique "
            "constraint \"t_slug\"");
  EXPECT_EQ(wrapped.SqlState(), "23505");
  EXPECT_TRUE(IsUniqueViolation(wrapped));
  ASSERT_NE(wrapped.Cause(), nullptr);
  // Cause peels off one layer only, here the "create tenant acme" added last.
  EXPECT_EQ(wrapped.Cause()->Message(), "insert tenant: " + db.Message());

  Error kinded = Error::Of(ErrorKind::kNotFound, "tenant 42").Wrap("get tenant");
  EXPECT_EQ(kinded.Message(), "get tenant: not found: tenant 42");
  EXPECT_TRUE(kinded.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(kinded.Is(ErrorKind::kConflict));
}

// 23505 is the SQLSTATE for a unique violation and 23503 the one for a foreign key. A null pointer
// is accepted and is no violation.
TEST(ErrorTest, UniqueViolationGoesByCodeNotWords) {
  // Words alone never make a duplicate-key failure.
  EXPECT_FALSE(IsUniqueViolation(Error("unique index rebuilt; duplicate rows found")));
  EXPECT_FALSE(IsUniqueViolation(Error::Db("violates foreign key constraint", "23503")));
  EXPECT_FALSE(IsUniqueViolation(nullptr));
  EXPECT_TRUE(IsUniqueViolation(Error::Db("some text", "23505").Wrap("a").Wrap("b")));
}

TEST(ErrorTest, JoinKeepsEveryPartTestable) {
  ErrorList list;
  // An empty list gives success, so callers can return Result without checking for failures first.
  EXPECT_TRUE(list.Result().has_value());
  list.Add(Error("edge sync: timeout"));
  list.Add(Error::Of(ErrorKind::kConflict, "busy").Wrap("tenant a"));
  list.Add(Status{});
  auto result = list.Result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "edge sync: timeout\ntenant a: conflict: busy");
  EXPECT_TRUE(result.error().Is(ErrorKind::kConflict));
  // The successful Status added nothing, which leaves two parts. Is found the conflict inside the
  // second one, beneath its wrapping.
  EXPECT_EQ(result.error().Parts().size(), 2u);
}

TEST(ErrorTest, KindTexts) {
  EXPECT_EQ(Error::Of(ErrorKind::kValidation).Message(), "validation failed");
  EXPECT_EQ(Error::Of(ErrorKind::kForbidden, "x").Message(), "forbidden: x");
  EXPECT_EQ(Error::Of(ErrorKind::kConflict).Message(), "conflict");
  EXPECT_EQ(Error::Of(ErrorKind::kNotFound).Message(), "not found");
}

}  // namespace
}  // namespace steerd

namespace steerd {
namespace {

TEST(ErrorTest, SentinelsAreKnownByIdentityThroughWrappingNotByWords) {
  const Error gone = Sentinel("no archive to read");
  // Same text but a separate Sentinel call, hence a different identity.
  const Error lookalike = Sentinel("no archive to read");
  Error wrapped = gone.Append("snapshot abc holds no backup.zip").Wrap("download");
  EXPECT_EQ(wrapped.Message(), "download: no archive to read: snapshot abc holds no backup.zip");
  EXPECT_TRUE(wrapped.IsSentinel(gone));
  EXPECT_FALSE(wrapped.IsSentinel(lookalike));
  EXPECT_FALSE(Error("no archive to read").IsSentinel(gone));
  EXPECT_TRUE(Error::Join({Error("a"), gone}).IsSentinel(gone));
}

}  // namespace
}  // namespace steerd

namespace steerd {
namespace {

TEST(ErrorTest, AsAddsAKindWithoutChangingTheWords) {
  const Error gone = Sentinel("no archive to read");
  // Wrapping with gone.Message() borrows the words alone; As then supplies a kind that the
  // database error lacked.
  Error refused = Error::Db("row gone", "02000").Wrap(gone.Message()).As(ErrorKind::kValidation);
  EXPECT_EQ(refused.Message(), "no archive to read: row gone");
  EXPECT_TRUE(refused.Is(ErrorKind::kValidation));
  EXPECT_EQ(refused.SqlState(), "02000");
  Error kept = Error::Of(ErrorKind::kNoRows).As(ErrorKind::kValidation).Wrap("read");
  EXPECT_EQ(kept.Message(), "read: no rows in result set");
  // The added kind joins the first instead of replacing it, and both survive the later Wrap.
  EXPECT_TRUE(kept.Is(ErrorKind::kNoRows));
  EXPECT_TRUE(kept.Is(ErrorKind::kValidation));
  EXPECT_TRUE(gone.As(ErrorKind::kValidation).IsSentinel(gone));
}

}  // namespace
}  // namespace steerd
