// What an edge issuing with ACME is told about missing DNS provider settings.

#include "edge/netcup.h"

#include <gtest/gtest.h>

#include <string>

namespace steerd::edge {
namespace {

TEST(NetcupCredentialsTest, TheWarningNamesExactlyTheMissingSettings) {
  struct Case {
    NetcupCredentials credentials;
    std::string warning;  // empty: none
  };
  // The tail begins with a space, so it joins "is" for one missing setting and "are" for several.
  const std::string tail =
      " not set; the wildcard, base host, *.bak and profile-sign "
      "certificates cannot be issued";
  // Blanks count as missing, so " " and "\t" are reported like "". One name stands alone, two are
  // joined by "and", three by a comma and then "and".
  const Case cases[] = {
      {{"4711", "key", "pw"}, ""},
      {{"4711", " ", "pw"}, "WARNING: the edge issues with ACME but NETCUP_API_KEY is" + tail},
      {{"", "key", "\t"},
       "WARNING: the edge issues with ACME but NETCUP_CUSTOMER_NUMBER and NETCUP_API_PASSWORD "
       "are" +
           tail},
      {{},
       "WARNING: the edge issues with ACME but NETCUP_CUSTOMER_NUMBER, NETCUP_API_KEY and "
       "NETCUP_API_PASSWORD are" +
           tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcmeWithoutDnsWarning(c.credentials), c.warning);
    // Ties Complete() to the same blank rule: it is true exactly when there is no warning.
    EXPECT_EQ(c.credentials.Complete(), c.warning.empty());
  }
}

}  // namespace
}  // namespace steerd::edge
