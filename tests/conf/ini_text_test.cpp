/*
 * Checks that RenderINI turns dotted names into INI sections with backtick-quoted values, and
 * fails with a validation error when a value can't be quoted that way.
 */
#include "conf/ini_text.h"

#include <gtest/gtest.h>

namespace steerd::conf {
namespace {

TEST(RenderINI, GroupsKeysBySectionInOrderOfFirstUse) {
  // The bare name "auth" lands in [server], although a database key came just before it.
  auto text = RenderINI({{"server.public_host", "a.example.test"},
                         {"database.dsn", ""},
                         {"auth", "off"},
                         {"tunnel.address", "10.0.0.2/24"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[server]\npublic_host = `a.example.test`\nauth = `off`\n\n"
            "[database]\ndsn =\n\n"
            "[tunnel]\naddress = `10.0.0.2/24`\n");
}

TEST(RenderINI, RefusesValuesThatCouldAddKeys) {
  for (const char* value : {"a\nkey = x", "a\rb", "a`b"}) {
    // The valid first pair shows that one bad value refuses the whole text.
    auto text = RenderINI({{"server.auth", "off"}, {"services.mcp_url", value}});
    ASSERT_FALSE(text) << value;
    EXPECT_TRUE(text.error().Is(ErrorKind::kValidation));
  }
}

}  // namespace
}  // namespace steerd::conf
