#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/mcp/manager.h"
#include "runtime/mcp/service.h"
#include "runtime/mcp/service_runner.h"

namespace steerd::runtime::mcp {
namespace {

using Args = std::vector<std::string>;

TEST(SubstituteFlag, ReplacesEveryOccurrenceOrAppends) {
  struct Case {
    Args args;
    Args want;
  } cases[] = {
      {{"--addr", ":9091"}, {"--addr", "127.0.0.1:5000"}},
      {{"--addr=:9091"}, {"--addr=127.0.0.1:5000"}},
      {{}, {"--addr", "127.0.0.1:5000"}},
      {{"--addr", ":1", "-v", "--addr=:2"},
       {"--addr", "127.0.0.1:5000", "-v", "--addr=127.0.0.1:5000"}},
      // A bare flag standing last has no value to replace.
      {{"-v", "--addr"}, {"-v", "--addr", "--addr", "127.0.0.1:5000"}},
      {{"--address", "x"}, {"--address", "x", "--addr", "127.0.0.1:5000"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubstituteFlag(c.args, "--addr", "127.0.0.1:5000"), c.want)
        << ::testing::PrintToString(c.args);
  }
}

TEST(ServiceArgs, ListenThenMetricsAndAListenFlagIsRequired) {
  ServiceSpec spec{.Key = "mcp",
                   .Args = {"--addr", ":9091"},
                   .ListenFlag = " --addr ",
                   .MetricsFlag = "--metrics-addr"};
  auto args = ServiceArgs("127.0.0.1:0", "127.0.0.1:0", spec);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (Args{"--addr", "127.0.0.1:0", "--metrics-addr", "127.0.0.1:0"}));
  spec.MetricsFlag = " ";
  EXPECT_EQ(ServiceArgs("127.0.0.1:7", "", spec).value_or(Args{}), (Args{"--addr", "127.0.0.1:7"}));
  spec.ListenFlag = "";
  auto refused = ServiceArgs("127.0.0.1:7", "", spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "service \"mcp\" does not name its listen flag, so a host process cannot be told "
            "which address to bind");
}

TEST(MCPGatewayINI, OneGatewaySectionAliasesOnlyWhenSet) {
  MCPConfig c{.Issuer = "https://mcp.vyr.test", .TenantURLTemplate = "https://{tenant}.vyr.test"};
  EXPECT_EQ(MCPGatewayINI(c).value_or(""),
            "[gateway]\nissuer = `https://mcp.vyr.test`\n"
            "tenant_url_template = `https://{tenant}.vyr.test`\n");
  c.TenantAliases = "www=https://vyr.test";
  EXPECT_THAT(MCPGatewayINI(c).value_or(""),
              ::testing::EndsWith("tenant_aliases = `www=https://vyr.test`\n"));
}

}  // namespace
}  // namespace steerd::runtime::mcp

namespace steerd::runtime::mcp {
namespace {

TEST(SystemdServiceRunner, RefusesWhatAUnitCannotRun) {
  auto node = std::make_shared<SystemdNodeRunner>(SystemdNodeRunner::Settings{});
  ServiceSpec good{.Key = "mcp", .Image = "r/mcp:stable", .Port = 9091, .ListenFlag = "--addr"};
  auto no_port = good;
  no_port.Port = 0;
  auto binds = good;
  binds.Binds = {"/srv:/srv"};
  struct Case {
    std::shared_ptr<SystemdNodeRunner> node;
    ServiceSpec spec;
    std::string error;
  } cases[] = {
      {nullptr, good, "systemd service runner has no node runner"},
      {node, no_port, "service port must be positive"},
      {node, binds,
       "service \"mcp\" asks for bind mounts, which the systemd runtime has no equivalent for"},
  };
  for (const auto& c : cases) {
    SystemdServiceRunner runner(c.node);
    auto ensured = runner.EnsureService(Context::Background(), c.spec);
    ASSERT_FALSE(ensured.Outcome);
    EXPECT_EQ(ensured.Outcome.error().Message(), c.error);
    EXPECT_FALSE(ensured.Started);
  }
  auto pruned = SystemdServiceRunner(nullptr).PruneService(Context::Background(), "mcp", "");
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().Message(), "systemd service runner has no node runner");
}

}  // namespace
}  // namespace steerd::runtime::mcp
