// The node and deployment operations through the front door, against real
// nodes (sshd on loopback in mount namespaces of their own) and the
// throwaway control database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/id.h"
#include "fixture.h"
#include "fleet/reconciler.h"
#include "ssh/service.h"
#include "support/fleet/ssh_fleet.h"

namespace steerd::handlers::testing {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The control host's units as its supervisor would report them.
class FakeLocal : public LocalSupervisor {
 public:
  // The one unit returned here is the control host's whole share of the deployment list: with the
  // two units of edge-1 it makes the three items the first test expects.
  Result<std::vector<fleet::ManagedUnit>> ManagedUnits(const Context&) override {
    return std::vector<fleet::ManagedUnit>{Unit()};
  }
  // The flag is true only for the name Unit() carries. Any other name still returns that same
  // unit, with false beside it, so a caller has to look at the flag before it uses the unit.
  Result<std::pair<fleet::ManagedUnit, bool>> RestartManagedUnit(const Context&,
                                                                 const std::string& unit) override {
    restarted.push_back(unit);
    return std::pair{Unit(), unit == Unit().Name};
  }
  // Echoes its arguments instead of log text, so the response body shows which line count and
  // start time the handler passed down.
  Result<std::string> UnitJournal(const Context&, const std::string& unit, int lines,
                                  const std::string& since) override {
    return fmt::format("local {} {} {}\n", unit, lines, since);
  }
  static fleet::ManagedUnit Unit() {
    return fleet::ManagedUnit{.Name = "vyr-service-mcp.service",
                              .Kind = "service",
                              .ActiveState = "active",
                              .SubState = "running",
                              .Running = true,
                              .Service = "mcp"};
  }
  std::vector<std::string> restarted;
};

// A systemctl on the node that knows a unit launched with the workload
// metadata and one installed without it. It is as old as systemd 250, which
// prints no timestamps in epoch form: the node's units are read all the same,
// in the node's time zone, where an abbreviation other than UTC names no
// offset to rely on.
constexpr const char* kSystemctl = R"sh(#!/bin/sh
echo "$*" >> @DIR@/systemctl.log
case " $* " in
*" --timestamp=unix "*) echo "Unknown timestamp style: unix" >&2; exit 1 ;;
esac
case "$1" in
list-units)
  echo "vyr-tenant-acme.service loaded active running Acme"
  echo "vyr-foreign.service loaded active running Not ours" ;;
show)
  first=1
  for u in "$@"; do
    case "$u" in
    vyr-tenant-acme.service)
      [ $first = 1 ] || echo; first=0
      printf 'Id=%s\nDescription=vyr-workload {"tenant":"t-1","slug":"acme","kind":"tenant","revision":"r7","version":"1.2.3","port":8101}\nActiveState=active\nSubState=running\nNRestarts=2\nActiveEnterTimestampMonotonic=81234567\nActiveEnterTimestamp=Sun 2025-12-14 14:00:00 UTC\n' "$u" ;;
    vyr-foreign.service)
      [ $first = 1 ] || echo; first=0
      printf 'Id=%s\nDescription=Installed by hand\nActiveState=active\nSubState=running\nNRestarts=0\nActiveEnterTimestampMonotonic=81234567\nActiveEnterTimestamp=Sun 2025-12-14 15:00:00 CET\n' "$u" ;;
    esac
  done ;;
esac
)sh";

// The two sshd nodes are started once for the suite and shared by its tests, while the ssh service
// and the reconciler are built anew for each test on emptied node and audit tables.
class NodeOperations : public Database {
 protected:
  static void SetUpTestSuite() {
    Database::SetUpTestSuite();
    auto started = steerd::testing::SshFleet::Start(2);
    ASSERT_TRUE(started) << started.error().Message();
    fleet_ = std::move(*started);
    const std::string dir = fleet_->node(0).dir;
    std::string script = kSystemctl;
    // Replaces one placeholder only, which is all the script holds. A second one would stay in the
    // text as written, and with none at all find returns npos and replace throws
    // std::out_of_range.
    script.replace(script.find("@DIR@"), 5, dir);
    // The stream is a temporary, closed at the end of the statement, so the script is completely
    // on disk before its mode is changed and before a node runs it.
    std::ofstream(dir + "/bin/systemctl") << script;
    // Prints its own arguments, which turns the body of a logs request into the exact journalctl
    // command line the handler built.
    std::ofstream(dir + "/bin/journalctl") << "#!/bin/sh\necho \"journal $*\"\n";
    for (auto name : {"/bin/systemctl", "/bin/journalctl"}) {
      std::filesystem::permissions(dir + name, std::filesystem::perms(0755));
    }
  }
  static void TearDownTestSuite() {
    // A static member would otherwise live until the process exits, so the fleet is released by
    // hand, before the base class takes down its own part.
    fleet_.reset();
    Database::TearDownTestSuite();
  }

  void SetUp() override {
    Database::SetUp();
    // A fatal failure inside the base SetUp leaves only that function, so the pool is checked
    // again before the statements below need it.
    ASSERT_NE(pool_, nullptr);
    // A node name can be taken only once and the tests compare exact list sizes, so each one
    // starts with no nodes and no audit rows.
    Exec("DELETE FROM audit_log");
    Exec("DELETE FROM node");
    auto signer = ssh::LoadSigner(fleet_->KeyPath());
    ASSERT_TRUE(signer);
    service_ = std::make_shared<ssh::Service>(*signer, 5s);
    fleet::NodeConfig cfg;
    // The reconciler shares service_ with the server hooks set in Make, so both reach the nodes
    // with the same key.
    reconciler_ = fleet::NodeReconciler::New(pool_, Q(), service_, nullptr, cfg);
  }

  // With nodes false neither node hook is set, which is what makes the deployment list and the
  // ssh-key request answer 501 in CreationChecksItsInput. A null local leaves the server without a
  // supervisor for its own host.
  std::unique_ptr<Server> Make(bool nodes, std::shared_ptr<LocalSupervisor> local) {
    Hooks hooks;
    if (nodes) {
      UseNodeService(hooks, service_);
      UseNodeReconciler(hooks, reconciler_);
    }
    hooks.Local = std::move(local);
    return std::make_unique<Server>(pool_, Q(), Settings{}, hooks);
  }

  static inline std::unique_ptr<steerd::testing::SshFleet> fleet_;
  std::shared_ptr<ssh::Service> service_;
  std::shared_ptr<fleet::NodeReconciler> reconciler_;
  FakeOidcProvider provider_;
};

// Doubled braces are fmt's escape for literal ones. The extra text lands right behind the roles
// array, so it must begin with a comma, as in ,"jumpNodeId":"...". Nothing is escaped, so a name
// with a quote in it would break the JSON.
std::string NodeBody(const std::string& name, int port, const std::string& extra = "") {
  return fmt::format(
      R"({{"name":"{}","address":"127.0.0.1","sshUser":"root","sshPort":{},"roles":["grafana"]{}}})",
      name, port, extra);
}

// Every step starts from the state the one before it left, so the order matters: the node must be
// probed before it is listed as reachable, and offboarded before it can be deleted. The audit list
// at the end repeats the accepted steps in order.
TEST_F(NodeOperations, AnOperatorRunsANodeFromCreationToDeletion) {
  auto local = std::make_shared<FakeLocal>();
  auto server = Make(true, local);
  Steerd steerd(*server, provider_);
  Caller op(steerd.Base(), SessionToken("operator"));

  auto key = op.Get("/v1/nodes/ssh-key");
  ASSERT_EQ(key.status, 200) << key.text;
  EXPECT_EQ(key.body["publicKey"], service_->PublicKey());

  auto jump = op.Post("/v1/nodes", NodeBody("jump", fleet_->node(1).port));
  ASSERT_EQ(jump.status, 201) << jump.text;
  auto made = op.Post("/v1/nodes", NodeBody("edge-1", fleet_->node(0).port));
  ASSERT_EQ(made.status, 201) << made.text;
  // Creating the record does not make the node active: it stays pending and has no host key until
  // the probe below.
  EXPECT_EQ(made.body["status"], "pending");
  EXPECT_TRUE(made.body["sshHostKey"].is_null());
  const std::string id = made.body["id"], jump_id = jump.body["id"];

  // The first probe pins what the host presents.
  auto probed = op.Post("/v1/nodes/" + id + "/probe");
  ASSERT_EQ(probed.status, 200) << probed.text;
  EXPECT_EQ(probed.body["status"], "active");
  EXPECT_EQ(probed.body["sshHostKey"], fleet_->node(0).host_key);
  EXPECT_FALSE(probed.body["version"].get<std::string>().empty());
  // The jump node is probed as well, so its own host key is recorded before edge-1 is reached
  // through it.
  ASSERT_EQ(op.Post("/v1/nodes/" + jump_id + "/probe").status, 200);

  // Through the jump host from now on; the node cannot jump through itself.
  auto self = op.Call("PUT", "/v1/nodes/" + id + "/jump-host", R"({"jumpNodeId":")" + id + R"("})");
  // The refused request leaves no trace in the audit list checked at the end, which holds a single
  // node.set_jump_host.
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body["detail"], "a node cannot jump through itself");
  auto jumped =
      op.Call("PUT", "/v1/nodes/" + id + "/jump-host", R"({"jumpNodeId":")" + jump_id + R"("})");
  ASSERT_EQ(jumped.status, 200) << jumped.text;
  EXPECT_EQ(jumped.body["jumpNodeId"], jump_id);
  ASSERT_EQ(op.Post("/v1/nodes/" + id + "/probe").status, 200);

  // Units of the control host and of every node, the control host first.
  // Every unit of the prefix counts; one without the workload metadata is a
  // tenant's, and is active since a time the node's zone leaves unknown.
  auto listed = op.Get("/v1/deployments");
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.body["nodes"].size(), 3u) << listed.text;
  EXPECT_EQ(listed.body["nodes"][0]["name"], "steerd");
  EXPECT_EQ(listed.body["nodes"][0]["status"], "control");
  EXPECT_FALSE(listed.body["nodes"][0].contains("address"));
  EXPECT_EQ(listed.body["nodes"][1]["name"], "edge-1");
  EXPECT_EQ(listed.body["nodes"][1]["reachable"], true) << listed.text;
  EXPECT_EQ(listed.body["nodes"][2]["name"], "jump");
  // Items are ordered differently from the nodes above: here steerd comes last, by name, and
  // within edge-1 vyr-foreign precedes vyr-tenant-acme although the script's list-units prints
  // them the other way round.
  ASSERT_EQ(listed.body["items"].size(), 3u) << listed.text;
  const Json& installed = listed.body["items"][0];
  EXPECT_EQ(installed["node"], "edge-1");
  EXPECT_EQ(installed["unit"], "vyr-foreign.service");
  EXPECT_EQ(installed["kind"], "tenant");
  EXPECT_EQ(installed["running"], true);
  // The first three fields have no source without the metadata. The script's stamp of 15:00:00 CET
  // is left out of the answer instead of being converted on a guess about the abbreviation.
  for (const char* absent : {"tenantId", "tenantSlug", "endpoint", "since"}) {
    EXPECT_FALSE(installed.contains(absent)) << absent;
  }
  const Json& unit = listed.body["items"][1];
  EXPECT_EQ(unit["node"], "edge-1");
  EXPECT_EQ(unit["unit"], "vyr-tenant-acme.service");
  EXPECT_EQ(unit["kind"], "tenant");
  EXPECT_EQ(unit["tenantSlug"], "acme");
  EXPECT_EQ(unit["restarts"], 2);
  EXPECT_EQ(unit["endpoint"], "127.0.0.1:8101");
  // The script prints "Sun 2025-12-14 14:00:00 UTC" for this unit. UTC is unambiguous, so the
  // stamp is converted, unlike the one of the foreign unit.
  EXPECT_EQ(unit["since"], "2025-12-14T14:00:00Z");
  EXPECT_EQ(listed.body["items"][2]["node"], "steerd");

  // The 5000 lines asked for are cut to 2000 in the command line that comes back, while since is
  // handed on unchanged.
  auto logs = op.Get("/v1/deployments/edge-1/vyr-tenant-acme.service/logs?lines=5000&since=today");
  ASSERT_EQ(logs.status, 200) << logs.text;
  EXPECT_EQ(logs.text,
            "journal --no-pager --output=short-iso --unit=vyr-tenant-acme.service --lines=2000 "
            "--since=today\n");
  // The node name steerd leads to FakeLocal instead of over ssh. No line count was given, so 200
  // is used, and the two encoded spaces are trimmed to nothing, which leaves the blank before the
  // newline in the echo.
  auto local_logs = op.Get("/v1/deployments/steerd/vyr-service-mcp.service/logs?since=%20%20");
  ASSERT_EQ(local_logs.status, 200);
  EXPECT_EQ(local_logs.text, "local vyr-service-mcp.service 200 \n");

  // Emptied so that the restart found below cannot stem from an earlier call. The script reopens
  // its log with >> on each run, so truncating it from outside does not disturb later entries.
  std::ofstream(fleet_->node(0).dir + "/systemctl.log", std::ios::trunc);
  auto restarted = op.Post("/v1/deployments/edge-1/vyr-tenant-acme.service/restart");
  ASSERT_EQ(restarted.status, 200) << restarted.text;
  EXPECT_EQ(restarted.body["unit"], "vyr-tenant-acme.service");
  EXPECT_NE(fleet_->Recorded(0, "systemctl").find("restart vyr-tenant-acme.service"),
            std::string::npos);
  auto foreign = op.Post("/v1/deployments/edge-1/vyr-foreign.service/restart");
  ASSERT_EQ(foreign.status, 200) << foreign.text;
  EXPECT_EQ(foreign.body["kind"], "tenant");
  // A unit the node no longer shows is gone after its restart.
  auto gone_unit = op.Post("/v1/deployments/edge-1/vyr-gone.service/restart");
  // The audit list at the end holds two deployment.restart entries, for the acme and the foreign
  // unit, so this attempt added none.
  EXPECT_EQ(gone_unit.status, 404) << gone_unit.text;

  // Drained, the operator's probe takes it back into the fleet.
  auto drained = op.Post("/v1/nodes/" + id + "/drain");
  ASSERT_EQ(drained.status, 200);
  EXPECT_EQ(drained.body["status"], "draining");
  auto reprobed = op.Post("/v1/nodes/" + id + "/probe");
  ASSERT_EQ(reprobed.status, 200) << reprobed.text;
  EXPECT_EQ(reprobed.body["status"], "active");

  // The second probe made the node active again, and an active node's record cannot be deleted.
  // The refusal is not audited under the node's id either.
  auto early = op.Call("DELETE", "/v1/nodes/" + id);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["detail"],
            "node \"edge-1\" is active; offboard it before deleting the record");

  // Emptied again, so the stop command found below belongs to the offboarding. The unit it stops,
  // vyr-grafana.service, matches the grafana role that NodeBody gives each node.
  std::ofstream(fleet_->node(0).dir + "/systemctl.log", std::ios::trunc);
  auto off = op.Post("/v1/nodes/" + id + "/offboard");
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body["remoteTeardown"], true);
  EXPECT_TRUE(off.body["remoteError"].is_null());
  EXPECT_EQ(off.body["node"]["status"], "offboarded");
  EXPECT_NE(fleet_->Recorded(0, "systemctl").find("stop vyr-grafana.service"), std::string::npos);
  // The record still exists at this point, so the 404 says the node was offboarded. Only after the
  // delete below does the answer become "node not found".
  auto gone = op.Get("/v1/deployments/edge-1/vyr-tenant-acme.service/logs");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["detail"], "node \"edge-1\" has been offboarded");

  EXPECT_EQ(op.Call("DELETE", "/v1/nodes/" + id).status, 204);
  auto missing = op.Get("/v1/nodes/" + id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "node not found");
  // The audit rows outlive the node's own row, so the history can still be read by id after the
  // delete.
  EXPECT_EQ(AuditActions(id),
            (std::vector<std::string>{"node.create", "node.probe", "node.set_jump_host",
                                      "node.probe", "deployment.restart", "deployment.restart",
                                      "node.drain", "node.probe", "node.offboard", "node.delete"}));
}

// The starting status is written straight into the table, so each case begins where it needs to
// without going through drain or offboard first.
TEST_F(NodeOperations, AProbeThatReachesTheHostMakesTheNodeActiveWhateverItWas) {
  auto server = Make(true, nullptr);
  Steerd steerd(*server, provider_);
  Caller op(steerd.Base(), SessionToken("operator"));
  struct Case {
    std::string status;
    bool reachable;
    std::string after;
  };
  const Case cases[] = {
      {"pending", true, "active"},     {"active", true, "active"},
      {"draining", true, "active"},    {"offboarded", true, "active"},
      {"draining", false, "draining"}, {"offboarded", false, "offboarded"},
  };
  for (const auto& c : cases) {
    // Each case creates a node with the same name, which would be refused as a duplicate if the
    // previous row were still there.
    Exec("DELETE FROM node");
    // An unreachable node gets port 1 on loopback, where the test relies on no sshd answering.
    auto made = op.Post("/v1/nodes", NodeBody("n", c.reachable ? fleet_->node(1).port : 1));
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string id = made.body["id"];
    // Clearing last_seen_at makes the later check conclusive: a value found there afterwards can
    // only have been set by this case's probe.
    Exec(fmt::format("UPDATE node SET status = '{}', last_seen_at = NULL WHERE id = '{}'", c.status,
                     id));
    auto probed = op.Post("/v1/nodes/" + id + "/probe");
    // The row is read separately because a failed probe answers with an error and not with the
    // node, so only this shows what was stored.
    auto row = op.Get("/v1/nodes/" + id);
    EXPECT_EQ(row.body["status"], c.after) << c.status << " " << probed.text;
    if (c.reachable) {
      EXPECT_EQ(probed.status, 200) << c.status << " " << probed.text;
      EXPECT_EQ(probed.body["status"], "active") << c.status;
      EXPECT_FALSE(row.body["lastSeenAt"].is_null()) << c.status;
      EXPECT_TRUE(row.body["lastError"].is_null()) << c.status;
    } else {
      // A failed probe changes nothing but the recorded error.
      EXPECT_EQ(probed.status, 500) << c.status;
      EXPECT_TRUE(row.body["lastSeenAt"].is_null()) << c.status;
      EXPECT_FALSE(row.body["lastError"].is_null()) << c.status;
    }
  }
}

// The server is built without node hooks, so creating a node is shown to need neither an ssh
// service nor a reachable host.
TEST_F(NodeOperations, CreationChecksItsInput) {
  auto server = Make(false, nullptr);
  Steerd steerd(*server, provider_);
  Caller op(steerd.Base(), SessionToken("operator"));
  // Takes the name that the duplicate case below runs into.
  ASSERT_EQ(op.Post("/v1/nodes", NodeBody("first", 22)).status, 201);
  struct Case {
    std::string body;
    int status;
    std::string detail;  // empty: not checked
  };
  // The padded " steerd " shows that the name is trimmed before it is compared with the reserved
  // one, and "Steerd" being accepted shows that the comparison respects case. Ports 0 and 70000
  // lie on either side of the valid range.
  const Case cases[] = {
      {NodeBody(" steerd ", 22), 400, "name \"steerd\" is reserved for the host steerd runs on"},
      {NodeBody("first", 22), 409, "a node named \"first\" already exists"},
      {NodeBody("p0", 0), 400, "sshPort must be between 1 and 65535"},
      {NodeBody("p7", 70000), 400, "sshPort must be between 1 and 65535"},
      {R"({"name":"a1","address":"10.0.0.1:22","sshUser":"root","roles":["app"]})", 400,
       "address must not include a port; set sshPort instead"},
      {R"({"name":"a2","address":"ssh://h","sshUser":"root","roles":["app"]})", 400,
       "address must be a hostname or IP, with no scheme, path, or port"},
      {R"({"name":"a3","address":"h","sshUser":" ","roles":["app"]})", 400, "sshUser is required"},
      {R"({"name":"a4","address":"h","sshUser":"u","roles":["nope"]})", 400, ""},
      {NodeBody("j1", 22, R"(,"jumpNodeId":"00000000-0000-7000-8000-000000000000")"), 400,
       "jumpNodeId does not refer to an existing node"},
      {NodeBody("Steerd", 22), 201, ""},
  };
  for (const auto& c : cases) {
    auto a = op.Post("/v1/nodes", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.text;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.body["detail"], c.detail) << c.body;
    }
  }
  for (auto [address, stored] :
       {std::pair{"[2001:db8::1]", "2001:db8::1"}, std::pair{"2001:db8::2", "2001:db8::2"}}) {
    auto a = op.Post("/v1/nodes",
                     fmt::format(R"({{"name":"{}","address":"{}","sshUser":"u","roles":["app"]}})",
                                 stored, address));
    ASSERT_EQ(a.status, 201) << a.text;
    EXPECT_EQ(a.body["address"], stored);
    // The body names no sshPort, so 22 is the default filled in.
    EXPECT_EQ(a.body["sshPort"], 22);
  }
  // Without nodes enabled, what contacts a host is not configured.
  EXPECT_EQ(op.Get("/v1/nodes").body["items"].size(), 4u);
  EXPECT_EQ(op.Get("/v1/deployments").status, 501);
  EXPECT_EQ(op.Get("/v1/nodes/ssh-key").status, 501);
}

}  // namespace
}  // namespace steerd::handlers::testing
