/*
 * Checks how addresses are split into host and port and joined again. The same inputs go through
 * SplitHostPort, which needs a port, and SplitHostOptionalPort, which also takes a host alone.
 * Brackets around an IPv6 host are syntax only: splitting removes them and joining puts them back.
 */
#include "core/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace steerd {
namespace {

// Each row gives the strict result, its error text and the lenient result. The two differ only
// where the text ends right after the host: "localhost" and "[fd00::7]" lack a port and pass the
// lenient split with an empty one, whereas "[::1]x:80" is refused by both. Port 65535 is the
// highest accepted, and a sign, a blank or the overlong 0000080 is refused although its value
// would fit.
TEST(HostPortTest, SplitsAddressesWithAndWithoutTheirPort) {
  struct Case {
    std::string text;
    std::optional<HostPort> want;  // nullopt: refused
    std::string error;             // of SplitHostPort
    // Whether SplitHostOptionalPort gives want (or the host alone) too.
    std::optional<HostPort> optional;
  } cases[] = {
      {"127.0.0.1:8080", HostPort{"127.0.0.1", "8080"}, "", HostPort{"127.0.0.1", "8080"}},
      {"node.example:22", HostPort{"node.example", "22"}, "", HostPort{"node.example", "22"}},
      {"[fd00::7]:8090", HostPort{"fd00::7", "8090"}, "", HostPort{"fd00::7", "8090"}},
      {"[::1]:0", HostPort{"::1", "0"}, "", HostPort{"::1", "0"}},
      {":443", HostPort{"", "443"}, "", HostPort{"", "443"}},
      {"[::]:65535", HostPort{"::", "65535"}, "", HostPort{"::", "65535"}},
      // A colon without a port leaves the port empty for the caller to judge.
      {"localhost:", HostPort{"localhost", ""}, "", HostPort{"localhost", ""}},
      // No port at all: an address needs one, a URL's host does not.
      {"localhost", std::nullopt, "address localhost: missing port in address",
       HostPort{"localhost", ""}},
      {"[fd00::7]", std::nullopt, "address [fd00::7]: missing port in address",
       HostPort{"fd00::7", ""}},
      {"", std::nullopt, "address : missing port in address", HostPort{"", ""}},
      // An IPv6 address without brackets cannot be told from its port.
      {"::1:80", std::nullopt, "address ::1:80: too many colons in address", std::nullopt},
      {"fd00::7", std::nullopt, "address fd00::7: too many colons in address", std::nullopt},
      {"[::1]:80:90", std::nullopt, "address [::1]:80:90: too many colons in address",
       std::nullopt},
      {"[::1]x:80", std::nullopt, "address [::1]x:80: missing port in address", std::nullopt},
      {"[::1:80", std::nullopt, "address [::1:80: missing ']' in address", std::nullopt},
      {"a[b]:80", std::nullopt, "address a[b]:80: unexpected '[' in address", std::nullopt},
      {"[a[b]:80", std::nullopt, "address [a[b]:80: unexpected '[' in address", std::nullopt},
      {"a]:80", std::nullopt, "address a]:80: unexpected ']' in address", std::nullopt},
      // The port is a decimal number a socket can have.
      {"host:65536", std::nullopt, "address host:65536: invalid port", std::nullopt},
      {"host:http", std::nullopt, "address host:http: invalid port", std::nullopt},
      {"host:-1", std::nullopt, "address host:-1: invalid port", std::nullopt},
      {"host:+80", std::nullopt, "address host:+80: invalid port", std::nullopt},
      {"host:0000080", std::nullopt, "address host:0000080: invalid port", std::nullopt},
      {"[::1]: 80", std::nullopt, "address [::1]: 80: invalid port", std::nullopt},
  };
  // The error text is compared only when a refusal is wanted, so one column serves both functions.
  // A failed ASSERT leaves just this lambda, and the loop goes on to the next check.
  auto expect = [](const std::string& text, const Result<HostPort>& got,
                   const std::optional<HostPort>& want, const std::string& error) {
    if (want) {
      ASSERT_TRUE(got) << text << ": " << got.error().Message();
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().Message(), error);
    }
  };
  for (const auto& c : cases) {
    expect(c.text, SplitHostPort(c.text), c.want, c.error);
    // For a row such as "localhost" c.error belongs to the strict split and is ignored here; where
    // both refuse, the messages must be the same.
    expect(c.text, SplitHostOptionalPort(c.text), c.optional, c.error);
  }
}

// A host containing a colon gets brackets, as fd00::7 with 8090 becomes [fd00::7]:8090; without
// them the split would report too many colons. The port may be passed as a number or as text.
TEST(HostPortTest, JoinsWhatSplitsBack) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"fd00::7", 8090, "[fd00::7]:8090"},
      {"node.example", 22, "node.example:22"},
      {"", 443, ":443"},
  };
  for (const auto& c : cases) {
    const std::string joined = JoinHostPort(c.host, c.port);
    EXPECT_EQ(joined, c.want);
    EXPECT_EQ(JoinHostPort(c.host, std::to_string(c.port)), c.want);
    auto back = SplitHostPort(joined);
    ASSERT_TRUE(back) << joined;
    EXPECT_EQ(*back, (HostPort{c.host, std::to_string(c.port)}));
  }
}

}  // namespace
}  // namespace steerd
