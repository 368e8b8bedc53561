#include "dbx/dsn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "dbx/conn.h"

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
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.in), c.want) << c.in;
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

// A server that takes the connection and never answers: the connection's own
// connect_timeout ends the attempt.
TEST(ConnectTest, ConnectTimeoutOfTheStringBoundsTheAttempt) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  for (std::string dsn :
       {fmt::format("host=127.0.0.1 port={} user=u dbname=d sslmode=disable connect_timeout=2",
                    port),
        fmt::format("postgres://u@127.0.0.1:{}/d?sslmode=disable&connect_timeout=2", port)}) {
    SCOPED_TRACE(dsn);
    auto start = std::chrono::steady_clock::now();
    auto conn =
        Conn::Connect(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), dsn);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find("timeout"), std::string::npos) << conn.error().Message();
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  ::close(fd);
}

}  // namespace
}  // namespace steerd::dbx
