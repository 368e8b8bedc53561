#include "dbx/url.h"

#include <gtest/gtest.h>

namespace steerd::dbx {
namespace {

// The one splitting behind the start-up log's reduction and the tenant
// databases' administrative URL: the user information ends at the last "@",
// the authority at the first "/", "?" or "#".
TEST(SplitURLTest, PartsAsWritten) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* path;
    const char* tail;
    const char* query;
  } cases[] = {
      {"postgres://u:p@db:5432/control?sslmode=require#f", true, "db:5432", "/control",
       "?sslmode=require#f", "sslmode=require"},
      {"postgresql://u:p@w@host/db%20name", true, "host", "/db%20name", "", ""},
      {"postgres://host", true, "host", "", "", ""},
      {"postgres://h?x=a://b", true, "h", "", "?x=a://b", "x=a://b"},
      {"postgres://h#frag?x", true, "h", "", "#frag?x", ""},
      {"postgres://[::1]:5432/c", true, "[::1]:5432", "/c", "", ""},
      {"p+s.-1://h/", true, "h", "/", "", ""},
      {"postgres:///steerd?host=/run", true, "", "/steerd", "?host=/run", "host=/run"},
      {"host=db dbname=steerd", false},
      {"postgres:/h", false},
      {"1pg://h", false},
      {"a:b://h", false},
      {"://h", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto u = SplitURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->tail, c.tail) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
  }
}

}  // namespace
}  // namespace steerd::dbx
