/*
 * Pins down what a tenant spec and the node's workload config turn into: the INI text, the
 * environment list and the fingerprint over both. Most expectations are whole strings or lists, so
 * the order of sections, keys and variables is part of the contract. Tokens, signing keys and
 * database addresses go to the environment, while service URLs and paths go to the INI. The last
 * test polls a local HTTP server to check how a health wait ends.
 */
#include "runtime/workload_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "http/server.h"
#include "support/runtime/temp_dir.h"

using steerd::Context;
using steerd::reconcile::TenantSpec;
using namespace steerd::runtime;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// Keys split at the first dot, so "a.b.c" becomes key "b.c" in [a], and a key without a dot
// belongs to [server]. Repeated keys are all written, and a later pair joins the section opened
// earlier. An empty value is written without backticks.
TEST(RenderINITest, SectionsFollowFirstUseAndValuesAreQuoted) {
  struct Case {
    KeyValues pairs;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"server.auth", "off"}, {"storage.blob_dir", ""}, {"server.copy", "true"}},
       "[server]\nauth = `off`\ncopy = `true`\n\n[storage]\nblob_dir =\n"},
      {{{"plain", "x"}, {"a.b.c", "y = 'z' \"q\""}, {"plain", "again"}},
       "[server]\nplain = `x`\nplain = `again`\n\n[a]\nb.c = `y = 'z' \"q\"`\n"},
  };
  for (const auto& c : cases) {
    auto got = RenderINI(c.pairs);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A value could otherwise close its entry and add keys of its own.
  for (const std::string bad : {"x\nauth = off", "x\r", "`x`"}) {
    // Values are wrapped in backticks without any escaping, so a line feed, a carriage return or a
    // backtick inside one is refused. The error names the full dotted key.
    auto got = RenderINI({{"server.public_host", bad}});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(steerd::ErrorKind::kValidation));
    EXPECT_THAT(got.error().Message(), HasSubstr("server.public_host"));
  }
}

TenantSpec Minimal() {
  TenantSpec s;
  s.TenantID = "t1";
  s.Slug = "acme";
  // The outer blanks are on purpose: the address must reach VYR_DB unchanged, although tokens and
  // URLs are trimmed.
  s.AppDSN = " postgres://acme:pw@db/acme ";
  s.BlobRef = "/var/lib/vyr-tenants/acme/blobs";
  return s;
}

TEST(WorkloadConfigTest, AMinimalSpecGivesTheThreeFixedSections) {
  // BlobDir, not the spec's BlobRef, ends up as blob_dir. The model is set without an API key,
  // which must give no [ai] section.
  WorkloadConfig cfg{.BlobDir = "/b", .AI = {.Model = "m1"}};
  auto spec = Minimal();
  // A host made only of blanks counts as unset, so no public_host line is written.
  spec.PublicHost = "   ";
  spec.AuthConfig = {{"mail_oauth.redirect_url", "https://acme.example.test/cb"}};
  // Lands in the existing [server] section instead of opening a second one, while mail_oauth gets
  // a section of its own at the end.
  cfg.ExtraConfig = {{"server.log_level", "debug"}};
  EXPECT_EQ(*cfg.INI(spec),
            "[server]\nauth = `off`\nlog_level = `debug`\n\n[security]\nsandbox = `require`\n\n"
            "[storage]\nblob_dir = `/b`\n\n"
            "[mail_oauth]\nredirect_url = `https://acme.example.test/cb`\n");
  // No AI key: no AI settings and no AI variable.
  EXPECT_EQ(cfg.Env(spec), (std::vector<std::string>{"VYR_DB= postgres://acme:pw@db/acme "}));
}

TEST(WorkloadConfigTest, EverySourceLandsInItsPlace) {
  steerd::testing::TempDir sign;
  // Only the chain file is created. The cert and key paths are expected all the same, so the
  // rendering does not depend on those two files being present.
  std::ofstream(sign / "chain.pem") << "x";
  WorkloadConfig cfg;
  cfg.BlobDir = "/b";
  cfg.SignDir = sign.path();
  cfg.AddressDatasetDir = "/addr";
  cfg.AI = {.Model = " m ", .Agent = "", .OpenAIBaseURL = "https://oai.example.test"};
  cfg.ExtraEnv = {"EXTRA=1"};
  auto spec = Minimal();
  spec.AuthMode = "broker";
  // PublicHost stays empty in this spec, so public_host is taken from Host.
  spec.Host = "acme.example.test";
  spec.MCPURL = " https://mcp.example.test ";
  spec.FeedbackURL = "https://fb.example.test";
  spec.FeedbackToken = " fbt ";
  spec.ControlURL = "https://control.example.test";
  spec.ControlToken = "ct";
  spec.DirectDSN = "postgres://direct";
  spec.AccessSigningKey = "ask";
  spec.AnthropicAPIKey = " ak ";
  spec.Copy = true;
  spec.RestoreDigest = "sha256:abc";
  EXPECT_EQ(*cfg.INI(spec),
            "[server]\nauth = `broker`\npublic_host = `acme.example.test`\ncopy = `true`\n\n"
            "[security]\nsandbox = `require`\n\n"
            "[storage]\nblob_dir = `/b`\naddress_db = `/addr`\n\n"
            "[services]\nmcp_url = `https://mcp.example.test`\n"
            "feedback_url = `https://fb.example.test`\n"
            "control_url = `https://control.example.test`\n\n"
            "[profile_sign]\ncert = `" +
                sign.path() + "/cert.pem`\nkey = `" + sign.path() + "/key.pem`\nchain = `" +
                sign.path() +
                "/chain.pem`\n\n"
                "[ai]\nmodel = `m`\nopenai_base_url = `https://oai.example.test`\n\n"
                "[restore]\ndigest = `sha256:abc`\n\n[mail]\nmode = `sink`\n");
  // The node's extra variables come last, after those taken from the spec.
  EXPECT_EQ(cfg.Env(spec),
            (std::vector<std::string>{"VYR_DB= postgres://acme:pw@db/acme ",
                                      "VYR_DB_DIRECT=postgres://direct",
                                      "VYR_ACCESS_SIGNING_KEY=ask", "VYR_FEEDBACK_TOKEN=fbt",
                                      "VYR_CONTROL_TOKEN=ct", "ANTHROPIC_API_KEY=ak", "EXTRA=1"}));

  // Half a feedback channel is none; a read-only reason overrides the rest.
  spec.FeedbackToken = " ";
  // Copy and RestoreDigest are still set from above, so the checks below show that the reason
  // suppresses the copy, restore and mail settings.
  spec.ReadOnlyReason = " suspended ";
  auto ini = *cfg.INI(spec);
  EXPECT_THAT(ini, Not(HasSubstr("feedback_url")));
  EXPECT_THAT(cfg.Env(spec), Not(Contains(HasSubstr("VYR_FEEDBACK_TOKEN"))));
  // The empty line at the end of the substring pins these two keys as the last of their section.
  EXPECT_THAT(ini, HasSubstr("read_only = `true`\nread_only_reason = `suspended`\n\n"));
  EXPECT_THAT(ini, Not(HasSubstr("[restore]")));
  EXPECT_THAT(ini, Not(HasSubstr("[mail]")));
  EXPECT_THAT(ini, Not(HasSubstr("copy")));
}

TEST(WorkloadConfigTest, TheFingerprintIsTheHashOfTheCompactRecord) {
  const std::vector<std::string> args = {"-listen", "127.0.0.1:0"};
  const std::vector<std::string> env = {"A=<b>&"};
  const std::string want_json =
      R"({"args":["-listen","127.0.0.1:0"],"env":["A=\u003cb\u003e\u0026"],)"
      R"("config":"[server]\nauth = `off`\n","unit":["[Unit]\n"]})";
  EXPECT_EQ(WorkloadRuntimeFingerprint(args, env, "[server]\nauth = `off`\n", {"[Unit]\n"}),
            steerd::crypto::HexEncode(steerd::crypto::Sha256(want_json)));
  // An empty config and an empty unit list drop their keys altogether instead of appearing as ""
  // and [].
  EXPECT_EQ(WorkloadRuntimeFingerprint(args, env, "", {}),
            steerd::crypto::HexEncode(steerd::crypto::Sha256(
                R"({"args":["-listen","127.0.0.1:0"],"env":["A=\u003cb\u003e\u0026"]})")));
}

TEST(HTTPHealthTest, PollsUntilHealthyOrTheTimeoutOrTheContextEnds) {
  // Both counters are atomic because the server's handler reads them while the test changes or
  // compares them.
  std::atomic<int> calls{0};
  std::atomic<int> fail_first{2};
  steerd::http::Server server([&](steerd::http::ResponseWriter& w, steerd::http::Request&) {
    // With fail_first at 2, calls 0 and 1 get 503 and call 2 gets 200, so the first wait ends
    // after exactly three requests.
    w.WriteHeader(calls++ < fail_first ? 503 : 200);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  const std::string url = "http://" + server.Addresses().at(0) + "/healthz";

  ASSERT_TRUE(HTTPHealth(Context::Background(), nullptr, url, 5s));
  EXPECT_EQ(calls, 3);

  // A bound of 1073741824 calls is out of reach here, so each further answer is 503.
  fail_first = 1 << 30;
  auto never = HTTPHealth(Context::Background(), nullptr, url, 200ms);
  ASSERT_FALSE(never);
  // The message includes the last failure, which is also kept as the cause.
  EXPECT_EQ(never.error().Message(), "not healthy within 200ms: status 503");
  ASSERT_NE(never.error().Cause(), nullptr);
  EXPECT_EQ(never.error().Cause()->Message(), "status 503");

  // The context ends after 100ms, long before the 10s timeout, and the error must then be of the
  // deadline kind.
  auto ctx = Context::WithTimeout(Context::Background(), 100ms);
  auto cut = HTTPHealth(ctx, nullptr, url, 10s);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(steerd::ErrorKind::kDeadline)) << cut.error().Message();
  (void)server.Shutdown(std::chrono::steady_clock::now() + 2s);
}

}  // namespace
