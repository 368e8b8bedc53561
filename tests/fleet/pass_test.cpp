// Fleet passes over real nodes: sshd on loopback in mount namespaces of their
// own, keys made by the real wg, observability files checked by the real
// promtool and amtool on the node, and the throwaway PostgreSQL.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/id.h"
#include "fleet/reconciler.h"
#include "ssh/service.h"
#include "support/fleet/ssh_fleet.h"
#include "support/pg/test_database.h"

namespace steerd::fleet {
namespace {
using namespace std::chrono_literals;

constexpr const char* kUnits[] = {"vyr-wireguard@.service", "vyr-alloy.service",
                                  "vyr-prometheus.service", "vyr-victorialogs.service",
                                  "vyr-grafana.service",    "vyr-alertmanager.service"};

class FleetPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testpg::TestDatabase::Create(testpg::kMigrated);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto started = testing::SshFleet::Start(3);
    ASSERT_TRUE(started) << started.error().Message();
    fleet_ = std::move(*started);
    for (size_t i = 0; i < 3; ++i) {
      std::string script = "cd /etc/systemd/system";
      for (const char* unit : kUnits) script += std::string(" && touch ") + unit;
      ASSERT_TRUE(fleet_->Inside(i, script));
      // The agent's validator is not packaged here; a stand-in records its
      // calls the way the recording systemctl does.
      const std::string dir = fleet_->node(i).dir;
      std::ofstream(dir + "/bin/alloy") << "#!/bin/sh\necho \"$*\" >> " << dir << "/alloy.log\n";
      std::filesystem::permissions(dir + "/bin/alloy", std::filesystem::perms(0755));
    }
  }
  static void TearDownTestSuite() {
    fleet_.reset();
    db_.reset();
  }

  void SetUp() override {
    auto pool = db_->Pool();
    ASSERT_TRUE(pool);
    pool_ = *pool;
    q_ = std::make_unique<db::Queries>(*pool_);
    auto signer = ssh::LoadSigner(fleet_->KeyPath());
    ASSERT_TRUE(signer);
    dialer_ = std::make_shared<ssh::Service>(*signer, 5s);
    ASSERT_TRUE(pool_->ExecContext(bg_, "DELETE FROM node", {}));
  }

  NodeConfig Config() {
    NodeConfig cfg;
    cfg.BaseHost = "vyr.example";
    cfg.AlertWebhookURL = "https://hooks.example.net/alert";
    cfg.AlertWebhookToken = "first-token";
    cfg.HashKey = std::string(32, 'h');
    cfg.Logger = [this](std::string_view line) { logged_.emplace_back(line); };
    return cfg;
  }

  std::shared_ptr<NodeReconciler> Reconciler(NodeConfig cfg) {
    return NodeReconciler::New(pool_, *q_, dialer_, &hostfiles::Bundle(), std::move(cfg));
  }

  db::Node Create(const std::string& name, size_t index, const std::string& roles,
                  const std::string& status, bool pin,
                  std::optional<std::string> jump = std::nullopt) {
    db::CreateNodeParams p;
    p.ID = NewID();
    p.Name = name;
    p.Address = "127.0.0.1";
    p.SshUser = "root";
    p.SshPort = index < 3 ? fleet_->node(index).port : 1;
    p.Roles = roles;
    p.Status = status;
    p.CreatedAt = NowMillis();
    p.JumpNodeID = jump;
    auto made = q_->nodes.CreateNode(bg_, p);
    EXPECT_TRUE(made) << made.error().Message();
    if (pin) {
      EXPECT_TRUE(q_->nodes.PinNodeHostKey(
          bg_, db::PinNodeHostKeyParams{p.ID, fleet_->node(index).host_key, NowMillis()}));
    }
    return Get(p.ID);
  }

  db::Node Get(const std::string& id) {
    auto n = q_->nodes.GetNode(bg_, id);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : db::Node{};
  }

  std::string Inside(size_t i, const std::string& script) {
    auto out = fleet_->Inside(i, script);
    EXPECT_TRUE(out) << script << ": " << out.error().Message();
    return out ? *out : "";
  }

  static inline std::unique_ptr<testpg::TestDatabase> db_;
  static inline std::unique_ptr<testing::SshFleet> fleet_;
  std::shared_ptr<dbx::Pool> pool_;
  std::unique_ptr<db::Queries> q_;
  std::shared_ptr<ssh::Service> dialer_;
  std::vector<std::string> logged_;
  const Context bg_ = Context::Background();
};

TEST_F(FleetPass, ConvergesSkipsAndReappliesOnlyWhatChanged) {
  // A collector reached directly and unpinned (pinned on first contact), a
  // Grafana node reached through a pinned jump host, and a pending node that
  // is never contacted.
  auto jump = Create("j-jump", 2, "edge", "pending", true);
  auto col = Create("a-col", 0, "collector", "active", false);
  auto gra = Create("b-gra", 1, "grafana", "active", true, jump.ID);

  auto r = Reconciler(Config());
  auto first = r->Step(bg_);
  ASSERT_TRUE(first) << first.error().Message();
  col = Get(col.ID);
  gra = Get(gra.ID);
  EXPECT_EQ(col.WgIp, "10.79.0.1");
  EXPECT_EQ(gra.WgIp, "10.79.0.2");
  EXPECT_FALSE(Get(jump.ID).WgIp.has_value());
  EXPECT_EQ(col.SshHostKey, fleet_->node(0).host_key);
  // The key recorded is the one wg derives from the key file on the node.
  EXPECT_EQ(col.WgPublicKey.value_or("") + "\n",
            Inside(0, "wg pubkey < /srv/vyr/wireguard/wg0.key"));
  EXPECT_EQ(gra.WgPublicKey.value_or("") + "\n",
            Inside(1, "wg pubkey < /srv/vyr/wireguard/wg0.key"));
  EXPECT_EQ(Inside(0, "stat -c %a /srv/vyr/wireguard /srv/vyr/wireguard/wg0.key"), "700\n600\n");
  EXPECT_EQ(Inside(0, "cat /var/lib/vyr/private/credentials/wireguard-wg0.env"),
            "VYR_WG_ADDRESS=10.79.0.1/24\nVYR_WG_MTU=1420\n");
  ASSERT_TRUE(col.LastAppliedHash && gra.LastAppliedHash);
  EXPECT_FALSE(col.LastError.has_value());

  // Keys first reported in a pass reach the peers' plans in the next one.
  auto second = r->Step(bg_);
  ASSERT_TRUE(second) << second.error().Message();
  const std::string conf = Inside(0, "cat /srv/vyr/wireguard/wg0.conf");
  EXPECT_NE(conf.find("ListenPort = 51820\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("PublicKey = " + *gra.WgPublicKey +
                      "\nAllowedIPs = 10.79.0.2/32\n"
                      "Endpoint = 127.0.0.1:51820\nPersistentKeepalive = 25\n"),
            std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("PrivateKey = \n"), std::string::npos);

  // The files are the ones the stores' own checkers accept; check them again
  // here so a test never passes on a skipped validation.
  EXPECT_EQ(Inside(0,
                   "promtool check config /srv/vyr/observability/etc/prometheus.yml >/dev/null "
                   "2>&1 && amtool check-config /srv/vyr/observability/etc/alertmanager.yml "
                   ">/dev/null 2>&1 && echo ok"),
            "ok\n");
  EXPECT_EQ(Inside(0,
                   "cat /srv/vyr/observability/etc/alertmanager-token; "
                   "grep -c first-token /srv/vyr/observability/etc/alertmanager.yml || true"),
            "first-token\n0\n");
  EXPECT_NE(Inside(0, "cat /srv/vyr/observability/etc/prometheus.yml").find("10.79.0.1:9093"),
            std::string::npos);
  // Grafana queries the collector's stores and keeps one password.
  EXPECT_NE(Inside(1, "cat /srv/vyr/observability/etc/provisioning/datasources/vyr.yaml")
                .find("10.79.0.1"),
            std::string::npos);
  const std::string password = Inside(1, "cat /var/lib/vyr/private/credentials/grafana.env");
  EXPECT_EQ(password.size(), std::string("GF_SECURITY_ADMIN_PASSWORD=\n").size() + 24);
  EXPECT_EQ(Inside(1, "ls /srv/vyr/observability/etc/dashboards"),
            "vyr-fleet.json\nvyr-host.json\nvyr-logs.json\n");

  // Unchanged plans are skipped: nobody is contacted.
  col = Get(col.ID);
  gra = Get(gra.ID);
  auto third = r->Step(bg_);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(Get(col.ID).LastSeenAt, col.LastSeenAt);
  EXPECT_EQ(Get(gra.ID).LastSeenAt, gra.LastSeenAt);

  // A new token reaches the collector only; Grafana's node stays as it is,
  // and a retired dashboard goes on its next apply.
  Inside(1, "echo {} > /srv/vyr/observability/etc/dashboards/old.json");
  NodeConfig changed = Config();
  changed.AlertWebhookToken = "second-token";
  auto fourth = Reconciler(changed)->Step(bg_);
  ASSERT_TRUE(fourth) << fourth.error().Message();
  EXPECT_GT(Get(col.ID).LastSeenAt, col.LastSeenAt);
  EXPECT_NE(Get(col.ID).LastAppliedHash, col.LastAppliedHash);
  EXPECT_EQ(Get(gra.ID).LastSeenAt, gra.LastSeenAt);
  EXPECT_EQ(Inside(0, "cat /srv/vyr/observability/etc/alertmanager-token"), "second-token\n");
  // The token never shows in the hash the API reports.
  EXPECT_EQ(Get(col.ID).LastAppliedHash->find("second-token"), std::string::npos);

  // With forge sign-in complete, the edge publishes Grafana at its mesh
  // address; without it, nothing.
  auto none = Reconciler(Config())->PlatformRoutes(bg_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  NodeConfig signin = Config();
  signin.GrafanaOAuthClientID = "id";
  signin.GrafanaOAuthClientSecret = "secret";
  signin.GrafanaOperatorAllow = "alice";
  auto routes = Reconciler(signin)->PlatformRoutes(bg_);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].Host, "grafana.vyr.example");
  EXPECT_EQ((*routes)[0].UpstreamTarget, "10.79.0.2:3000");

  // A forced re-apply of Grafana removes the retired dashboard and keeps the
  // password.
  NodeConfig forced = changed;
  forced.ForceInterval = 1ms;
  auto fifth = Reconciler(forced)->Step(bg_);
  ASSERT_TRUE(fifth) << fifth.error().Message();
  EXPECT_EQ(Inside(1, "ls /srv/vyr/observability/etc/dashboards"),
            "vyr-fleet.json\nvyr-host.json\nvyr-logs.json\n");
  EXPECT_EQ(Inside(1, "cat /var/lib/vyr/private/credentials/grafana.env"), password);
  bool logged_removal = false;
  for (const auto& l : logged_) {
    logged_removal |= l == "obs b-gra: removed the retired dashboard old.json";
    EXPECT_EQ(l.find(password.substr(27, 24)), std::string::npos) << l;
  }
  EXPECT_TRUE(logged_removal);
}

TEST_F(FleetPass, AnUnchangedNodeIsAppliedAgainOnceItsLastContactIsAnHourOld) {
  auto node = Create("a-col", 0, "collector", "active", true);
  auto r = Reconciler(Config());
  ASSERT_TRUE(r->Step(bg_));
  ASSERT_TRUE(r->Step(bg_));  // its own key now in no peer list: unchanged
  struct Case {
    int64_t minutes_ago;
    bool applied;
  };
  for (const Case c : {Case{59, false}, Case{61, true}}) {
    const int64_t seen = NowMillis() - c.minutes_ago * 60'000;
    ASSERT_TRUE(pool_->ExecContext(bg_, "UPDATE node SET last_seen_at = $1 WHERE id = $2",
                                   {std::to_string(seen), node.ID}));
    ASSERT_TRUE(r->Step(bg_));
    EXPECT_EQ(Get(node.ID).LastSeenAt != seen, c.applied) << c.minutes_ago;
  }
}

TEST_F(FleetPass, AFullMeshFailsWithTheAllocatorsOwnMessage) {
  // Rows that hold an address count as taken whatever their status.
  ASSERT_TRUE(pool_->ExecContext(
      bg_,
      "INSERT INTO node (id, name, address, ssh_user, ssh_port, roles, wg_ip, status, "
      "created_at, updated_at) SELECT gen_random_uuid(), 'held-' || n, '127.0.0.1', 'root', 1, "
      "'app', '10.79.0.' || n, 'draining', 1, 1 FROM generate_series(1, 254) AS n",
      {}));
  auto late = Create("z-late", 3, "app", "active", false);

  auto pass = Reconciler(Config())->Step(bg_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().Message(),
            "allocate tunnel address for z-late: no free address left in 10.79.0.0/24");
  EXPECT_FALSE(Get(late.ID).WgIp.has_value());
}

TEST_F(FleetPass, OneFailingNodeIsRecordedAndTheOthersApplied) {
  auto good = Create("a-good", 0, "collector", "active", true);
  // Presents another key than the pinned one.
  auto bad = Create("b-bad", 1, "collector", "active", false);
  ASSERT_TRUE(q_->nodes.PinNodeHostKey(
      bg_, db::PinNodeHostKeyParams{bad.ID, fleet_->node(2).host_key, NowMillis()}));
  // Nothing listens there.
  auto lost = Create("c-lost", 3, "app", "active", false);

  auto pass = Reconciler(Config())->Step(bg_);
  ASSERT_FALSE(pass);
  const std::string msg = pass.error().Message();
  EXPECT_NE(msg.find("node b-bad: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("node c-lost: "), std::string::npos) << msg;
  EXPECT_TRUE(Get(lost.ID).LastError.has_value());
  EXPECT_TRUE(Get(good.ID).LastAppliedHash.has_value());
  auto bad_row = Get(bad.ID);
  ASSERT_TRUE(bad_row.LastError.has_value());
  EXPECT_FALSE(bad_row.LastError->starts_with("node b-bad"));
  EXPECT_EQ(bad_row.SshHostKey, fleet_->node(2).host_key);
  EXPECT_FALSE(bad_row.LastAppliedHash.has_value());
}

TEST_F(FleetPass, OffboardingTearsDownAndMarksTheNode) {
  ASSERT_TRUE(pool_->ExecContext(bg_, "DELETE FROM job", {}));
  auto node = Create("a-off", 1, "grafana", "active", true);
  std::ofstream(fleet_->node(1).dir + "/systemctl.log", std::ios::trunc);
  auto r = Reconciler(Config());
  auto out = r->Offboard(bg_, node.ID);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->RemoteTeardown);
  EXPECT_EQ(out->RemoteError, "");
  EXPECT_EQ(Get(node.ID).Status, "offboarded");
  const std::string stopped = fleet_->Recorded(1, "systemctl");
  EXPECT_NE(stopped.find("stop vyr-grafana.service"), std::string::npos) << stopped;

  // Offboarded stays offboarded and nothing is contacted again.
  std::ofstream(fleet_->node(1).dir + "/systemctl.log", std::ios::trunc);
  auto again = r->Offboard(bg_, node.ID);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->RemoteTeardown);
  EXPECT_EQ(again->RemoteError, "");
  EXPECT_EQ(fleet_->Recorded(1, "systemctl"), "");

  // An unreachable node is offboarded all the same, its failure kept.
  auto gone = Create("b-gone", 3, "app", "draining", false);
  auto lost = r->Offboard(bg_, gone.ID);
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_FALSE(lost->RemoteTeardown);
  EXPECT_FALSE(lost->RemoteError.empty());
  auto row = Get(gone.ID);
  EXPECT_EQ(row.Status, "offboarded");
  EXPECT_EQ(row.LastError, lost->RemoteError);

  // One fleet pass is queued on the nodes queue; while it waits, further
  // offboardings ask for no second one.
  auto jobs = pool_->QueryRowContext(
      bg_,
      "SELECT count(*)::text, min(queue), min(max_attempts)::text FROM job WHERE kind = "
      "'node_apply'");
  ASSERT_TRUE(jobs) << jobs.error().Message();
  EXPECT_EQ(std::string(jobs->Text(0)), "1");
  EXPECT_EQ(std::string(jobs->Text(1)), "nodes");
  EXPECT_EQ(std::string(jobs->Text(2)), "1");

  auto unknown = r->Offboard(bg_, NewID());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("load node: "));
}

TEST_F(FleetPass, AnOffboardingThatCannotRecordItsEndStillReportsTheTeardownFailure) {
  // The database refuses the write that follows the failed teardown.
  struct Case {
    const char* refusal;
    const char* local_failure;
  };
  for (const Case c : {Case{"last_error IS NULL", "record teardown failure for b-gone: "},
                       Case{"status <> 'offboarded'", "mark b-gone offboarded: "}}) {
    ASSERT_TRUE(pool_->ExecContext(bg_, "DELETE FROM node", {}));
    auto gone = Create("b-gone", 3, "app", "draining", false);
    ASSERT_TRUE(pool_->ExecContext(
        bg_, fmt::format("ALTER TABLE node ADD CONSTRAINT refuse CHECK ({}) NOT VALID", c.refusal),
        {}));
    auto out = Reconciler(Config())->Offboard(bg_, gone.ID);
    ASSERT_TRUE(pool_->ExecContext(bg_, "ALTER TABLE node DROP CONSTRAINT refuse", {}));
    ASSERT_FALSE(out) << c.refusal;
    const std::string msg = out.error().Message();
    EXPECT_TRUE(msg.starts_with("b-gone could not be torn down remotely: dial ")) << msg;
    EXPECT_NE(msg.find("\n" + std::string(c.local_failure)), std::string::npos) << msg;
    EXPECT_EQ(out.error().Parts().size(), 2u) << msg;
    EXPECT_EQ(Get(gone.ID).Status, "draining") << c.refusal;
  }
}

}  // namespace
}  // namespace steerd::fleet
