/*
 * Checks the building blocks of the edge's Caddy configuration one at a time: wildcard coverage,
 * certificate subjects, issuers, the offline page, the bootstrap document and the listen ports.
 * The tests share no state and start no server. Several compare exact JSON text, so a change in
 * key order or spacing fails here even when the meaning stays the same. Many inputs carry stray
 * blanks or capitals, because trimming and lower-casing belong to the expected result.
 */
#include "edge/blocks.h"

#include <gtest/gtest.h>

namespace steerd::edge {
namespace {

TEST(CoveredByWildcard, OneLabelBelowTheBaseOrItsBackupDomain) {
  struct Case {
    std::string host;
    bool covered;
  };
  // "bak.example.test" is an ordinary single label below the base, while "x.bak.example.test" is
  // two below it and passes through the backup domain instead. A leading dot means an empty label
  // and is refused, and "aexample.test" shows that the base must follow a dot.
  const Case cases[] = {
      {"example.test", true},       {"a.example.test", true},
      {"bak.example.test", true},   {"x.bak.example.test", true},
      {" A.Example.TEST ", true},   {"X.BAK.example.test\t", true},
      {"a.b.example.test", false},  {"y.x.bak.example.test", false},
      {".example.test", false},     {"other.test", false},
      {"aexample.test", false},     {"a.example.test.evil", false},
      {".bak.example.test", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoveredByWildcard(" Example.Test ", c.host), c.covered) << '"' << c.host << '"';
  }
}

TEST(Subjects, LowerCasedFromTheTrimmedBase) {
  // The vector comparison fixes the order too. A wildcard stands for a single label, so the bare
  // base and the names below "bak" need entries of their own.
  EXPECT_EQ(Subjects("  Example.TEST "),
            (std::vector<std::string>{"*.example.test", "example.test", "*.bak.example.test",
                                      "profile-sign.example.test"}));
}

TEST(TlsApp, AcmeEmailAppearsOnBothIssuersOnlyWhenSet) {
  CaddyEdge edge;
  edge.BaseHost = "example.test";
  edge.Issuer.Email = "  ";
  std::string blank = MarshalConfig(TlsApp(edge));
  EXPECT_EQ(blank.find("email"), std::string::npos) << blank;
  edge.Issuer.Email = " ops@example.test ";
  std::string set = MarshalConfig(TlsApp(edge));
  // Matches a policy without subjects, which closes its list; the search after it finds the issuer
  // in a policy that names subjects.
  EXPECT_NE(set.find(R"({"issuers":[{"email":"ops@example.test","module":"acme"}]}])"),
            std::string::npos)
      << set;
  EXPECT_NE(set.find(R"("email":"ops@example.test","module":"acme"}],"subjects")"),
            std::string::npos)
      << set;
}

TEST(OfflinePage, TheBundledPageIsUsableAndBracesAreRefused) {
  auto page = OfflinePage();
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->find("http-equiv=\"refresh\" content=\"5\""), std::string::npos);

  struct Case {
    std::vector<hostfiles::File> files;
    std::string error;  // empty: accepted unchanged
  };
  const Case cases[] = {
      {{{"offline.html", "<p>back soon</p>"}}, ""},
      {{{"offline.html", "<style>p }</style>"}},
       "offline.html contains braces, which Caddy would read as placeholders"},
      {{{"offline.html", "{"}},
       "offline.html contains braces, which Caddy would read as placeholders"},
      {{{"other.html", "x"}}, "read embedded offline.html: "},
  };
  for (const auto& c : cases) {
    hostfiles::Tree tree{c.files};
    auto got = OfflinePage(tree);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.files[0].bytes);
    } else {
      ASSERT_FALSE(got);
      // Compared as a prefix, so the cause after "read embedded offline.html: " may vary.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST(CaddyBootstrap, AdminSocketAndStorageOnly) {
  std::string doc = CaddyBootstrap(" /run/edge/admin.sock\n", " /srv/edge ");
  // The address is "unix/" followed by the absolute socket path, hence the double slash.
  EXPECT_EQ(doc, R"({"admin":{"config":{"persist":false},"listen":"unix//run/edge/admin.sock"},)"
                 R"("storage":{"module":"file_system","root":"/srv/edge"}})");
  EXPECT_EQ(CaddyBootstrap(" /run/edge/admin.sock\n", " /srv/edge "), doc);
}

TEST(EdgePorts, ListenAddressAndDefaults) {
  struct Case {
    EdgePorts ports;
    std::string listen;
    int http;
  };
  // Ports are given as HTTP, HTTPS, bind address. Zero and negative ports fall back to 80 and 443,
  // and an IPv6 address gains brackets: "fd00::1" with port 1 becomes "[fd00::1]:1".
  const Case cases[] = {
      {{0, 0, "::"}, "[::]:443", 80},
      {{0, -5, "10.0.0.1"}, "10.0.0.1:443", 80},
      {{-1, 0, ""}, ":443", 80},
      {{8080, 8443, " 127.0.0.1 "}, "127.0.0.1:8443", 8080},
      {{1, 1, "fd00::1"}, "[fd00::1]:1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ports.Listen(), c.listen) << c.ports.Bind;
    EXPECT_EQ(c.ports.Http(), c.http);
  }
}

}  // namespace
}  // namespace steerd::edge
