// The node actions on a real node: an sshd on loopback in a mount namespace
// of its own, keys made by the real wg, files checked by the real promtool
// and amtool.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fleet/actions.h"
#include "fleet/host.h"
#include "ssh/service.h"
#include "support/fleet/ssh_fleet.h"

namespace steerd::fleet {
namespace {
using namespace std::chrono_literals;

// Applies the WireGuard, edge and observability actions over SSH to one node and judges them by
// the files left on it, the systemctl calls recorded and the lines logged. The suite starts the
// node once and gives it small scripts for systemctl and alloy; each test then dials its own
// connection and starts with an empty record. Files on the node outlive a test, while the
// configuration and the logged lines belong to the fixture object and are new each time. Within a
// test the steps build on one another, so their order matters.
class NodeActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::SshFleet::Start(1);
    ASSERT_TRUE(started) << started.error().Message();
    // The suite owns the fleet through a plain static pointer from here on; TearDownTestSuite
    // deletes it, which is harmless if the start failed and it is still null.
    fleet_ = started->release();
    // This directory has the same path for the test and for scripts inside the node, so either
    // side can reach the log and the flag file.
    const std::string dir = fleet_->node(0).dir;
    // Records every call; "is-active" answers from a flag file, so a test
    // can stop a unit.
    std::ofstream(dir + "/bin/systemctl")
        << "#!/bin/sh\necho \"$*\" >> " << dir << "/systemctl.log\n"
        << "case \"$1\" in is-active) [ ! -e " << dir << "/stopped ] ;; esac\n";
    // Succeeds whatever its arguments, so a check made through alloy cannot fail in these tests.
    std::ofstream(dir + "/bin/alloy") << "#!/bin/sh\nexit 0\n";
    for (auto name : {"/bin/systemctl", "/bin/alloy"}) {
      // Files made by ofstream are not executable, and the node has to run these two.
      std::filesystem::permissions(dir + name, std::filesystem::perms(0755));
    }
    // The unit files are empty, which is enough because the systemctl script only records its
    // arguments and never loads a unit.
    auto units =
        fleet_->Inside(0,
                       "cd /etc/systemd/system && touch vyr-wireguard@.service vyr-caddy.service "
                       "vyr-alloy.service vyr-prometheus.service vyr-victorialogs.service "
                       "vyr-alertmanager.service vyr-grafana.service");
    ASSERT_TRUE(units);
  }
  static void TearDownTestSuite() { delete fleet_; }

  void SetUp() override {
    auto signer = ssh::LoadSigner(fleet_->KeyPath());
    ASSERT_TRUE(signer);
    ssh::Service service(*signer, 5s);
    auto client = service.DialClient(bg_, fleet_->Target(0));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    host_ = std::make_unique<Host>(*client_);
    // Copies each line, since the view need not outlive the call.
    cfg_.Logger = [this](std::string_view l) { logged_.emplace_back(l); };
    ClearLog();
  }
  void TearDown() override {
    // The host works through the client, so it goes before the connection is closed. The client is
    // null when SetUp failed early, and TearDown runs even then.
    host_.reset();
    if (client_) (void)client_->Close();
  }

  void ClearLog() {
    // Opening with trunc empties the log, or creates it, so what is read afterwards comes from the
    // next action alone.
    std::ofstream(fleet_->node(0).dir + "/systemctl.log", std::ios::trunc);
    logged_.clear();
  }
  std::string Systemctl() { return fleet_->Recorded(0, "systemctl"); }
  std::string Inside(const std::string& script) {
    auto out = fleet_->Inside(0, script);
    // A failing script fails the test but does not stop it, and the caller gets an empty string.
    // Scripts built on grep -c therefore end in "|| true": grep exits with 1 when it counts
    // nothing.
    EXPECT_TRUE(out) << script << ": " << out.error().Message();
    return out ? *out : "";
  }
  bool Logged(std::string_view line) {
    // The whole line has to match, not just a part of it.
    return std::find(logged_.begin(), logged_.end(), line) != logged_.end();
  }

  static testing::SshFleet* fleet_;
  std::unique_ptr<ssh::Client> client_;
  std::unique_ptr<Host> host_;
  NodeConfig cfg_;
  std::vector<std::string> logged_;
  const Context bg_ = Context::Background();
};
testing::SshFleet* NodeActions::fleet_ = nullptr;

TEST_F(NodeActions, WireGuardRestartsOnlyForAChangeOrAStoppedUnit) {
  const StepEnv tunnel = {{"VYR_WG_ROLE", "collector"},      {"VYR_WG_IFACE", "wg1"},
                          {"VYR_WG_SUBNET", "10.79.1.0/24"}, {"VYR_WG_SELF_IP", "10.79.1.1"},
                          {"VYR_WG_PORT", "51821"},          {"VYR_WG_PEERS", "T1|10.79.1.2"}};
  auto first = ApplyWireGuard(bg_, *host_, cfg_, "n1", tunnel);
  ASSERT_TRUE(first) << first.error().Message();
  // The action returns the node's public key without a newline. Deriving it again from the key
  // file shows that both belong together.
  EXPECT_EQ(*first + "\n", Inside("wg pubkey < /srv/vyr/wireguard/wg1.key"));
  EXPECT_EQ(Inside("sed 1,2d /srv/vyr/wireguard/wg1.conf"),
            "ListenPort = 51821\n\n[Peer]\nPublicKey = T1\nAllowedIPs = 10.79.1.2/32\n");
  // The address joins the node's own IP with the prefix length of the subnet. The MTU is not among
  // the settings passed in, so 1420 is the default.
  EXPECT_EQ(Inside("cat /var/lib/vyr/private/credentials/wireguard-wg1.env"),
            "VYR_WG_ADDRESS=10.79.1.1/24\nVYR_WG_MTU=1420\n");
  EXPECT_NE(Systemctl().find("restart vyr-wireguard@wg1.service"), std::string::npos);

  // Unchanged and running: the key stays, nothing restarts.
  ClearLog();
  auto second = ApplyWireGuard(bg_, *host_, cfg_, "n1", tunnel);
  ASSERT_TRUE(second);
  // An equal public key shows that the private key was kept. A new one would cut the node off from
  // peers that know the old key.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Systemctl().find("restart"), std::string::npos) << Systemctl();

  // Stopped: restarted although nothing changed.
  Inside("touch " + fleet_->node(0).dir + "/stopped");
  ClearLog();
  // With the flag file present, is-active exits with a failure, which alone must bring about the
  // restart.
  ASSERT_TRUE(ApplyWireGuard(bg_, *host_, cfg_, "n1", tunnel));
  // The directory is shared by the whole suite, so a flag left behind would make units look
  // stopped in later tests.
  std::filesystem::remove(fleet_->node(0).dir + "/stopped");
  EXPECT_NE(Systemctl().find("restart vyr-wireguard@wg1.service"), std::string::npos);

  // The role is refused even though the other settings are absent too.
  auto bad = ApplyWireGuard(bg_, *host_, cfg_, "n1", {{"VYR_WG_ROLE", "hub"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "wireguard role must be collector or agent, not \"hub\"");
  // An agent needs neither port nor peers here. Without an interface name its file is wg0.conf,
  // and it has no ListenPort line.
  auto agent = ApplyWireGuard(bg_, *host_, cfg_, "n1",
                              {{"VYR_WG_ROLE", "agent"}, {"VYR_WG_SELF_IP", "10.79.0.3"}});
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ(Inside("grep -c ListenPort /srv/vyr/wireguard/wg0.conf || true"), "0\n");
}

TEST_F(NodeActions, EdgeSeedsItsConfigurationOnceAndFollowsItsCredentials) {
  // Provisioning makes the edge's storage directory.
  Inside("mkdir -p /srv/vyr/caddy");
  // ACME without credentials is the combination that has to warn. The action still succeeds, since
  // the rest of the edge can be set up.
  cfg_.EdgeInternalIssuer = false;
  auto seeded = ApplyEdge(bg_, *host_, cfg_, "e1");
  ASSERT_TRUE(seeded) << seeded.error().Message();
  EXPECT_EQ(Inside("stat -c %a /srv/vyr/caddy/caddy.json"), "640\n");
  EXPECT_TRUE(
      Logged("caddy e1: WARNING: the edge issues with ACME but NETCUP_CUSTOMER_NUMBER, "
             "NETCUP_API_KEY and NETCUP_API_PASSWORD are not all set; the wildcard "
             "certificate cannot be issued"));
  EXPECT_NE(Systemctl().find("start vyr-caddy.service"), std::string::npos);
  // An edge that does not answer is reported in the log and does not fail the action. Only the
  // start of the line is compared.
  bool warned = false;
  for (const auto& l : logged_)
    warned |= l.starts_with("edge e1: WARNING: the edge did not answer");
  EXPECT_TRUE(warned);

  // A document the reloader wrote is never replaced; new credentials restart.
  Inside("echo '{\"loaded\":true}' > /srv/vyr/caddy/caddy.json");
  // The spaces around the key must be gone in the file written below.
  cfg_.Netcup = {"123", " key ", "pw"};
  cfg_.EdgeInternalIssuer = true;
  ClearLog();
  ASSERT_TRUE(ApplyEdge(bg_, *host_, cfg_, "e1"));
  // The file still holds the text put there by hand, so the restart comes from the credentials and
  // not from a new document.
  EXPECT_EQ(Inside("cat /srv/vyr/caddy/caddy.json"), "{\"loaded\":true}\n");
  EXPECT_EQ(Inside("cat /var/lib/vyr/private/credentials/caddy.env"),
            "NETCUP_CUSTOMER_NUMBER=123\nNETCUP_API_KEY=key\nNETCUP_API_PASSWORD=pw\n");
  EXPECT_NE(Systemctl().find("restart vyr-caddy.service"), std::string::npos);

  // Credentials gone: the file goes and, with the internal issuer, no warning.
  cfg_.Netcup = {};
  ClearLog();
  ASSERT_TRUE(ApplyEdge(bg_, *host_, cfg_, "e1"));
  // Printing a word for the missing file keeps the script's exit status at zero, so Inside does
  // not count it as a failure.
  EXPECT_EQ(Inside("ls /var/lib/vyr/private/credentials/caddy.env 2>/dev/null || echo gone"),
            "gone\n");
  EXPECT_TRUE(Logged("caddy e1: removed caddy.env: no netcup credentials are configured"));
  for (const auto& l : logged_) EXPECT_EQ(l.find("WARNING: the edge issues"), std::string::npos);
}

TEST_F(NodeActions, AlertingFollowsItsSettingBothWays) {
  // The quotes in the URL would break the YAML if they were copied in unescaped; amtool's check
  // below would then fail.
  const StepEnv on = {{"VYR_OBS_ROLE", "agent,stores"},
                      {"VYR_ALERT_WEBHOOK_URL", "https://hooks.example.net/a?x=\"q\""},
                      {"VYR_ALERT_WEBHOOK_TOKEN", "tok"}};
  ASSERT_TRUE(ApplyObservability(bg_, *host_, cfg_, hostfiles::Bundle(), "c1", on));
  // The mode is printed only if amtool accepts the file, so one comparison covers both.
  EXPECT_EQ(Inside("amtool check-config /srv/vyr/observability/etc/alertmanager.yml >/dev/null "
                   "&& stat -c %a /srv/vyr/observability/etc/alertmanager.yml"),
            "600\n");
  EXPECT_NE(Systemctl().find("restart vyr-alertmanager.service"), std::string::npos);

  // Unchanged: every unit only started.
  ClearLog();
  ASSERT_TRUE(ApplyObservability(bg_, *host_, cfg_, hostfiles::Bundle(), "c1", on));
  EXPECT_EQ(Systemctl().find("restart"), std::string::npos) << Systemctl();

  ClearLog();
  // Leaving out the webhook settings is what turns alerting off; the role stays the same.
  const StepEnv off = {{"VYR_OBS_ROLE", "agent,stores"}};
  ASSERT_TRUE(ApplyObservability(bg_, *host_, cfg_, hostfiles::Bundle(), "c1", off));
  EXPECT_EQ(Inside("ls /srv/vyr/observability/etc/ | grep -c alertmanager || true"), "0\n");
  // Prometheus must lose its alerting section along with the Alertmanager file. That changes its
  // configuration, hence the restart expected below.
  EXPECT_EQ(Inside("grep -c alerting: /srv/vyr/observability/etc/prometheus.yml || true"), "0\n");
  EXPECT_NE(Systemctl().find("stop vyr-alertmanager.service"), std::string::npos);
  EXPECT_NE(Systemctl().find("restart vyr-prometheus.service"), std::string::npos);

  // A file that fails its check stays written, but no unit is started or
  // restarted into it.
  hostfiles::Tree broken = hostfiles::Bundle();
  for (auto& f : broken.files) {
    // The unclosed bracket makes the rules file invalid YAML. The error names prometheus.yml all
    // the same, because checking that file takes in the rule files it refers to.
    if (f.path == "observability/alerts.yml") f.bytes = "groups: [\n";
  }
  ClearLog();
  auto failed = ApplyObservability(bg_, *host_, cfg_, broken, "c1", off);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("prometheus.yml does not check out: "))
      << failed.error().Message();
  EXPECT_EQ(Inside("cat /srv/vyr/observability/etc/alerts.yml"), "groups: [\n");
  // The log is wholly empty: the check comes before any call to systemctl, so units already
  // running are left as they were.
  EXPECT_EQ(Systemctl(), "");
}

}  // namespace
}  // namespace steerd::fleet
