/*
 * Checks the parts of the broker that need no server or database: which handler a request reaches
 * by its Host header, the form of tokens and digests, how URLs are split or refused, and how
 * Broker::New rejects missing pieces. The dispatch test gives its two handlers different statuses
 * and reads back through a recording writer which one answered. The constructor test goes from no
 * providers to one stub with null collaborators, so that each error is seen by itself.
 */
#include <gtest/gtest.h>

#include "broker/broker.h"
#include "broker/build.h"
#include "broker/tokens.h"
#include "broker/url.h"

namespace steerd::broker {
namespace {

// A writer that only records the status; enough to see who answered.
class StatusWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins, as on a real response, so the 200 implied by Write can't hide the one
    // the handler chose.
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view) override {
    WriteHeader(200);
    return {};
  }
  Status Flush() override { return {}; }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override {}
  void CloseAfterResponse() override {}

 private:
  http::Headers headers_;
  int status_ = 0;
};

TEST(BrokerHostDispatchTest, OnlyTheBrokerHostReachesTheBroker) {
  // Only the host decides: case and port are ignored, even a bare colon, and the path plays no
  // part, so /v1/tenants on the broker host still gives 201.
  auto dispatch = BrokerHostDispatch(
      "auth.vyr.test", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); },
      [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(202); });
  struct Case {
    std::string host, path;
    int status;
  } cases[] = {
      {"auth.vyr.test", "/authorize", 201},    {"AUTH.Vyr.Test:8443", "/token", 201},
      {"auth.vyr.test:", "/jwks", 201},        {"auth.vyr.test", "/v1/tenants", 201},
      {"control.vyr.test", "/authorize", 202}, {"auth.vyr.test.evil.test", "/authorize", 202},
      {"x.auth.vyr.test", "/jwks", 202},       {"", "/authorize", 202},
      {"[::1]:9090", "/authorize", 202},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.path = c.path;
    if (!c.host.empty()) r.headers.Set("Host", c.host);
    StatusWriter w;
    dispatch(w, r);
    EXPECT_EQ(w.StatusCode(), c.status) << c.host << c.path;
  }
}

TEST(BrokerValuesTest, TokensDigestsAndChallenges) {
  auto a = RandomToken(kTokenBytes);
  auto b = RandomToken(kTokenBytes);
  auto n = RandomToken(kNonceBytes);
  ASSERT_TRUE(a && b && n);
  // Unpadded base64 carries 6 bits a character, so 32 bytes take 43 characters and 16 bytes take
  // 22.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(n->size(), 22u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_of("+/="), std::string::npos);
  // RFC 7636 appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UrlTest, PartsAndRebuilding) {
  // The scheme is lowercased but the host keeps its case and port, so code that compares hosts
  // must fold case itself.
  auto u = ParseUrl("HTTPS://Acme.vyr.test:8443/v1/auth/callback?x=1&y=%2F");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Acme.vyr.test:8443");
  EXPECT_EQ(u->path, "/v1/auth/callback");
  EXPECT_EQ(u->raw_query, "x=1&y=%2F");
  // WithQuery replaces the whole query, and an empty one drops the question mark too.
  EXPECT_EQ(u->WithQuery("y=2"), "https://Acme.vyr.test:8443/v1/auth/callback?y=2");
  EXPECT_EQ(u->WithQuery(""), "https://Acme.vyr.test:8443/v1/auth/callback");
  // Browsers read a backslash as a slash, and user information or a fragment
  // has no place in a callback: what a browser could take for another host
  // is refused outright.
  for (const char* bad : {
           "/v1/auth/callback",
           "https//x",
           "://x/",
           "ht tps://x/",
           "https://x/a b",
           "1https://x/",
           "https://evil.example\\@acme.vyr.test/v1/auth/callback",
           "https://evil.example%5C@acme.vyr.test/v1/auth/callback",
           "https://user@acme.vyr.test/v1/auth/callback",
           "https://@acme.vyr.test/v1/auth/callback",
           "https://acme.vyr.test\\/v1/auth/callback",
           "https://acme.vyr.test/v1/auth/callback#frag",
           "https://acme.vyr.test/v1/auth/callback#",
           "https://acme.vyr.test/v1/auth/callback?x=\\",
           "https://acme.vyr.test/v1/auth/callback\t",
           "https://acme.vyr.test\x01/v1/auth/callback",
           "https://acm\xC3\xA9.vyr.test/v1/auth/callback",
           "https:///v1/auth/callback",
           "https:/acme.vyr.test/v1/auth/callback",
       }) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace steerd::broker

namespace steerd::broker {
namespace {

class NoProvider final : public ProviderClient {
 public:
  std::string AuthCodeURL(const std::string&, const std::string&,
                          const std::string&) const override {
    return {};
  }
  Result<Identity> Exchange(const Context&, const std::string&, const std::string&,
                            const std::string&) const override {
    return Fail("no");
  }
};

TEST(BrokerNewTest, RequiresProvidersAndCollaborators) {
  // The collaborators are null here as well, yet the error names the providers, so that check
  // comes first.
  auto none = Broker::New({}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "broker: no providers configured");
  auto missing =
      Broker::New({{"google", std::make_shared<NoProvider>()}}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "broker: store, signer and redirects are required");
}

}  // namespace
}  // namespace steerd::broker
