/*
 * Pins the addresses derived from the daemon's configuration and those read from a control
 * database connection string. Each derivation test fills a config::File in memory with the few
 * fields it needs, calls the functions under test and compares the whole resulting text, so letter
 * case, spaces, brackets and default ports all count. Tables of cases run one loop body, and the
 * failing case is named in the message.
 */
#include "cmd/steerd/derived.h"

#include <gtest/gtest.h>

#include "cmd/steerd/control_db.h"

namespace steerd::cmd {
namespace {

TEST(DerivedTest, PublicURLsFollowTheHTTPSPortAsWritten) {
  struct Case {
    std::string port;
    std::string control, feedback, mcp;
  };
  for (const Case& c : {
           Case{"", "https://control.vyr.test", "https://control.vyr.test/v1/feedback/intake",
                "https://mcp.vyr.test/mcp"},
           Case{"443", "https://control.vyr.test", "https://control.vyr.test/v1/feedback/intake",
                "https://mcp.vyr.test/mcp"},
           Case{"8443", "https://control.vyr.test:8443",
                "https://control.vyr.test:8443/v1/feedback/intake",
                "https://mcp.vyr.test:8443/mcp"},
           // Only the exact text "443" is the standard port.
           Case{" 443", "https://control.vyr.test: 443",
                "https://control.vyr.test: 443/v1/feedback/intake",
                "https://mcp.vyr.test: 443/mcp"},
       }) {
    SCOPED_TRACE("port \"" + c.port + "\"");
    config::File f;
    // Padded and in mixed case on purpose: the expected "mcp.vyr.test" holds only if the base host
    // is trimmed and lowercased, while the port " 443" must stay untrimmed.
    f.deployment.base_host = " VYR.test ";
    f.deployment.control_host = "control.vyr.test";
    f.deployment.public_https_port = c.port;
    f.mcp.image = "mcp:1";
    f.feedback.enabled = true;
    EXPECT_EQ(ControlPublicURL(f), c.control);
    EXPECT_EQ(FeedbackRelayURL(f), c.feedback);
    EXPECT_EQ(MCPTenantURL(f), c.mcp);
  }
}

TEST(DerivedTest, NamedPlatformHostsComeFromTheControlHostAndPlatformURLs) {
  config::File f;
  f.deployment.base_host = "vyr.test";
  f.deployment.control_host = " Control.vyr.test ";
  f.registry.packages_base_url = "https://forge.vyr.test/api/packages";
  f.registry.forgejo_api_url = "https://bot:pw@git.vyr.test:3000/api/v1";
  f.auth.redirect_url = "https://signin.vyr.test/v1/auth/callback";
  f.auth.grafana_root_url = "https://[::1]:3000/";
  f.feedback.forgejo_api_url = "not a url";
  EXPECT_EQ(NamedPlatformHosts(f), (std::vector<std::string>{"control.vyr.test", "forge.vyr.test",
                                                             "git.vyr.test", "signin.vyr.test"}));
  EXPECT_TRUE(NamedPlatformHosts(config::File{}).empty());
}

TEST(DerivedTest, AbsentSettingsLeaveTheirURLsEmpty) {
  config::File f;
  f.deployment.base_host = "vyr.test";
  // A setting of nothing but spaces counts as absent, as does the image below.
  f.deployment.control_host = "  ";
  f.feedback.enabled = true;
  f.mcp.image = " ";
  EXPECT_EQ(ControlPublicURL(f), "");
  EXPECT_EQ(FeedbackRelayURL(f), "");  // no control host, even with feedback on
  EXPECT_EQ(MCPTenantURL(f), "");
  // With the control host set, only the feedback switch can empty the relay URL.
  f.deployment.control_host = "control.vyr.test";
  f.feedback.enabled = false;
  EXPECT_EQ(FeedbackRelayURL(f), "");
  EXPECT_EQ(ControlPublicURL(f), "https://control.vyr.test");
}

TEST(ControlDatabaseTest, AddressOfReadsBothForms) {
  auto url = AddressOf("postgres://steerd:pw@db.internal:6432/steerd?sslmode=disable");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->host, "db.internal");
  EXPECT_EQ(url->port, "6432");
  EXPECT_EQ(url->user, "steerd");
  // The parser sees 'o\'brien', where the backslash keeps the inner quote from ending the value. A
  // socket directory passes through as the host.
  auto kv = AddressOf("host=/run/postgresql port=5433 user='o\\'brien' dbname=steerd");
  ASSERT_TRUE(kv) << kv.error().Message();
  EXPECT_EQ(kv->host, "/run/postgresql");
  EXPECT_EQ(kv->port, "5433");
  EXPECT_EQ(kv->user, "o'brien");
  // A URL that names no port gets 5432.
  auto bare = AddressOf("postgres://admin@db.internal/postgres");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, "5432");
  EXPECT_FALSE(AddressOf("postgres://[oops"));
}

TEST(DerivedTest, EdgeProbeAddressAndConfigurationPath) {
  struct Case {
    std::string probe_addr, bind;
    int64_t https_port;
    std::string want;
  };
  // A probe address, once trimmed, wins over bind and port. Otherwise an empty bind becomes
  // loopback, ports 0 and -1 become 443, and an IPv6 address gains brackets.
  for (const Case& c : {
           Case{"", "", 0, "127.0.0.1:443"},
           Case{"", " 10.0.0.5 ", 8443, "10.0.0.5:8443"},
           Case{"", "::1", -1, "[::1]:443"},
           Case{" 127.0.0.2:9443 ", "::1", 8443, "127.0.0.2:9443"},
       }) {
    config::File f;
    f.edge.probe_addr = c.probe_addr;
    f.edge.bind = c.bind;
    f.edge.https_port = c.https_port;
    EXPECT_EQ(EdgeProbeAddr(f), c.want) << c.probe_addr << "|" << c.bind << "|" << c.https_port;
  }
  config::File f;
  // The spaces and the trailing slash must go, or the path would hold a double slash.
  f.edge.storage_dir = " /srv/vyr/caddy/ ";
  EXPECT_EQ(CaddyConfigPath(f), "/srv/vyr/caddy/caddy.json");
}

}  // namespace
}  // namespace steerd::cmd
