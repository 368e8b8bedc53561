#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "config/file.h"
#include "config/load.h"
#include "support/conf/fake_env.h"

namespace steerd::config {
namespace {

using namespace std::chrono_literals;

TEST(Keys, SixteenSectionsOfOneHundredAndFourKeys) {
  conf::Schema schema = conf::SchemaOf(FileDeclaration().Raw());
  ASSERT_EQ(schema.leaves.size(), 104u);
  std::map<std::string, int> per_section;
  std::vector<std::string> order;
  int flags = 0;
  int secrets = 0;
  for (const auto& leaf : schema.leaves) {
    if (per_section[leaf.section]++ == 0) order.push_back(leaf.section);
    flags += !leaf.flag.empty();
    secrets += !leaf.secret.empty();
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"deployment", "database", "edge", "registry", "mcp", "openai",
                                      "anthropic", "ai", "auth", "broker", "reconcile", "nodes",
                                      "feedback", "observability", "backup", "snapshot"}));
  EXPECT_EQ(per_section, (std::map<std::string, int>{{"deployment", 19},
                                                     {"database", 5},
                                                     {"edge", 17},
                                                     {"registry", 9},
                                                     {"mcp", 3},
                                                     {"openai", 4},
                                                     {"anthropic", 2},
                                                     {"ai", 6},
                                                     {"auth", 11},
                                                     {"broker", 6},
                                                     {"reconcile", 5},
                                                     {"nodes", 4},
                                                     {"feedback", 4},
                                                     {"observability", 2},
                                                     {"backup", 4},
                                                     {"snapshot", 3}}));
  EXPECT_EQ(flags, 34);
  EXPECT_EQ(secrets, 20);
  ASSERT_EQ(schema.env_maps.size(), 2u);
  EXPECT_EQ(schema.env_maps[0].prefix, "VYR_BACKUP_ENV_");
  EXPECT_EQ(schema.env_maps[1].prefix, "VYR_WORKLOAD_");
  ASSERT_EQ(schema.free_sections.size(), 1u);
  EXPECT_EQ(schema.free_sections[0].name, "workload_config");
}

TEST(Keys, Defaults) {
  File f = conf::Defaults(FileDeclaration());
  EXPECT_EQ(f.auth.mode, "oidc");
  EXPECT_EQ(f.deployment.environment, "prod");
  EXPECT_EQ(f.deployment.apex_branch, "dev");
  EXPECT_EQ(f.deployment.systemd_scope, "system");
  EXPECT_EQ(f.deployment.listen, "127.0.0.1:9090");
  EXPECT_EQ(f.deployment.metrics_listen, "127.0.0.1:9095");
  EXPECT_TRUE(f.deployment.tenant_image.ends_with("/vyrd:stable"));
  EXPECT_TRUE(f.auth.issuer.starts_with("https://"));
  EXPECT_EQ(f.edge.http_port, 80);
  EXPECT_EQ(f.edge.https_port, 443);
  EXPECT_EQ(f.edge.route_probe_interval, 2min);
  EXPECT_EQ(f.edge.header_timeout, 10s);
  EXPECT_EQ(f.edge.body_timeout, 90s);
  EXPECT_EQ(f.edge.idle_timeout, 1min);
  EXPECT_EQ(f.registry.poll_interval, 0s);
  EXPECT_EQ(f.reconcile.interval, 30s);
  EXPECT_EQ(f.reconcile.seed_previews, std::optional<bool>(true));
  EXPECT_EQ(f.nodes.apply_interval, 1h);
  EXPECT_EQ(f.backup.drill_hour, 4);
  EXPECT_EQ(f.snapshot.ttl, 24h);
  EXPECT_EQ(f.snapshot.max_total, 20);
  EXPECT_FALSE(f.DestructiveAllowed());
  EXPECT_FALSE(f.NodesEnabled());
}

conf::Options Env(std::map<std::string, std::string> vars) {
  conf::Options o = conf::testing::FakeEnv(std::move(vars));
  o.skip_validate = true;
  return o;
}

TEST(Keys, FileValuesSecretsAndMaps) {
  std::istringstream in(
      "[deployment]\nbase_host = vyr.example\nallow_destructive = yes\n"
      "[auth]\nmode =\n[reconcile]\nseed_previews = on\n[edge]\nhttp_port = 8080\n"
      "[workload_config]\nvoice.language = de\n");
  auto f = conf::Decode(FileDeclaration(), in,
                        Env({{"VYR_CONTROL_DB", "postgres://x@db/c"},
                             {"VYR_WORKLOAD_B", "2"},
                             {"VYR_WORKLOAD_A", "1"},
                             {"VYR_BACKUP_ENV_AWS_KEY", " k "}}));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->deployment.base_host, "vyr.example");
  EXPECT_TRUE(f->DestructiveAllowed());
  EXPECT_EQ(f->auth.mode, "oidc");  // written empty: the default stays
  EXPECT_EQ(f->edge.http_port, 8080);
  EXPECT_EQ(f->database.control_dsn, "postgres://x@db/c");
  EXPECT_EQ(f->WorkloadEnvList(), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(f->BackupEnvList(), (std::vector<std::string>{"AWS_KEY= k "}));
  EXPECT_EQ(f->WorkloadConfigList(),
            (std::vector<std::pair<std::string, std::string>>{{"voice.language", "de"}}));

  std::istringstream bad("[reconcile]\nseed_previews = y\n");
  auto r = conf::Decode(FileDeclaration(), bad, Env({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "config: reconcile.seed_previews: \"y\" is not a boolean");
  std::istringstream port("[edge]\nhttps_port = 0x10\n");
  auto p = conf::Decode(FileDeclaration(), port, Env({}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "config: edge.https_port: \"0x10\" is not a number");
}

TEST(Derived, ValuesOfTheRecord) {
  File f = conf::Defaults(FileDeclaration());
  EXPECT_EQ(f.OpenAIProjectPrefix(), "vyr-prod");
  f.deployment.environment = "  ";
  EXPECT_EQ(f.OpenAIProjectPrefix(), "vyr");
  f.openai.project_prefix = "  team-  ";
  EXPECT_EQ(f.OpenAIProjectPrefix(), "team-");

  f.edge.issuer = " internal ";
  EXPECT_TRUE(f.edge.InternalIssuer());
  f.edge.issuer = "Internal";
  EXPECT_FALSE(f.edge.InternalIssuer());

  EXPECT_FALSE(f.IssuesPerTenantKeys());
  f.openai.admin_key = "k";
  EXPECT_TRUE(f.IssuesPerTenantKeys());
  EXPECT_FALSE(f.BackupsEnabled());
  f.backup.repository = " /srv/restic ";
  EXPECT_TRUE(f.BackupsEnabled());
  f.nodes.enabled = false;
  EXPECT_FALSE(f.NodesEnabled());
  f.nodes.enabled = true;
  EXPECT_TRUE(f.NodesEnabled());
  f.feedback.enabled = true;
  EXPECT_TRUE(f.FeedbackEnabled());
  f.backup_env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(f.BackupEnvList(), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(SplitListen, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(SplitListen(" 127.0.0.1:9090 ,, [::1]:9090 ,"),
            (std::vector<std::string>{"127.0.0.1:9090", "[::1]:9090"}));
  EXPECT_TRUE(SplitListen("").empty());
  EXPECT_TRUE(SplitListen(" , ").empty());
}

TEST(RedactDSN, KeepsHostPortAndDatabaseOnly) {
  struct Case {
    const char* dsn;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://steerd:s3cret@db.internal:5432/steerd?sslmode=require&password=x",
            "db.internal:5432/steerd"},
           {"postgresql://u:p@w@host/db%20name", "host/db name"},
           {"postgres://host:5432", "host:5432"},
           {"postgres://host/", "host"},
           {"postgres://[::1]:5432/c", "[::1]:5432/c"},
           {"host=db user=steerd password=s3cret dbname=steerd", "[unparseable dsn]"},
           {"postgres:///steerd?host=/run/postgresql", "[unparseable dsn]"},
           {"postgres://u:p@host:port/db", "[unparseable dsn]"},
           {"", "[unparseable dsn]"},
       }) {
    EXPECT_EQ(RedactDSN(c.dsn), c.want) << c.dsn;
  }
}

TEST(Flags, EveryFlagCarriesItsDefault) {
  conf::FlagSet fs("steerd");
  auto binder = Bind(fs);
  std::string usage = fs.Usage();
  for (const char* want :
       {"-addr string\n    \tcomma-separated listen addresses; a wildcard bind is only safe in a "
        "container, so the host deployment names them (deployment.listen) (default "
        "\"127.0.0.1:9090\")",
        "-auth string\n    \toperator auth mode: off | oidc (default \"oidc\")",
        "-edge-http-port int\n", "-nodes-key-path string\n", "-tenant-cluster string\n"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  }
  ASSERT_EQ(fs.Parse({"--auth=off", "--edge-https-port", "8443"}), conf::ParseOutcome::kParsed);
  File loaded = conf::Defaults(FileDeclaration());
  loaded.edge.http_port = 8080;
  File r = binder.Resolve(loaded);
  EXPECT_EQ(r.auth.mode, "off");
  EXPECT_EQ(r.edge.https_port, 8443);
  EXPECT_EQ(r.edge.http_port, 8080);
}

}  // namespace
}  // namespace steerd::config
