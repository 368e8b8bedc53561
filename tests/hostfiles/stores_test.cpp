#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "hostfiles/bundle.h"
#include "hostfiles/placeholders.h"
#include "tool_run.h"

namespace steerd::hostfiles {
namespace {

using testing::BundleFile;
using testing::Fill;
using testing::Quote;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFile;

// What the observability action appends to prometheus.yml when alerting is on.
constexpr std::string_view kAlertingBlock =
    "\n"
    "# Appended by steerd's observability action: the alert webhook URL is\n"
    "# configured, so Alertmanager runs on this host, bound only to the\n"
    "# stores' address.\n"
    "alerting:\n"
    "  alertmanagers:\n"
    "    - static_configs:\n"
    "        - targets: [\"127.0.0.1:9093\"]\n";

// What it appends to the webhook entry of alertmanager.yml for a bearer token.
constexpr std::string_view kTokenBlock =
    "        http_config:\n"
    "          authorization:\n"
    "            type: Bearer\n"
    "            credentials_file: /srv/vyr/observability/etc/alertmanager-token\n";

// The metric store's configuration checks out with its own tool, as the
// action installs it: the bind address filled in, with and without the
// alerting block appended.
TEST(Stores, PrometheusConfigChecksOut) {
  const std::string filled =
      Fill(BundleFile("observability/prometheus.yml"), kObsBindPlaceholder, "127.0.0.1");
  ASSERT_FALSE(filled.empty());
  for (const std::string& config : {filled, filled + std::string(kAlertingBlock)}) {
    TempDir tmp;
    WriteFile(tmp.path() / "prometheus.yml", config);
    WriteFile(tmp.path() / "alerts.yml", BundleFile("observability/alerts.yml"));
    const auto run =
        RunTool(tmp.path(), "promtool check config " + Quote(tmp.path() / "prometheus.yml"));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The rule file is found and loaded, not silently absent.
    EXPECT_NE(run.out.find("SUCCESS: 1 rule files found"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SUCCESS: 11 rules found"), std::string::npos) << run.out;
  }
}

// The rules fire on the conditions their names promise, the "never" arms
// (an age of 0) included; the cases live in testdata/alerts_test.yml.
TEST(Stores, AlertRulesBehave) {
  TempDir tmp;
  WriteFile(tmp.path() / "alerts.yml", BundleFile("observability/alerts.yml"));
  const auto check = RunTool(tmp.path(), "promtool check rules alerts.yml");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  WriteFile(tmp.path() / "alerts_test.yml",
            testing::ReadFile(STEERD_SOURCE_DIR "/tests/hostfiles/testdata/alerts_test.yml"));
  const auto run = RunTool(tmp.path(), "promtool test rules alerts_test.yml");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// Every rule carries a severity and both annotations, and the groups and
// alerts are the ones operators are told about.
TEST(Stores, AlertRulesAreTheListedOnes) {
  const std::string rules = BundleFile("observability/alerts.yml");
  const std::pair<std::string_view, std::string_view> listed[] = {
      {"vyr-systemd", "SystemdUnitFailed"},
      {"vyr-sandbox", "WorkloadRenderingUnconfined"},
      {"vyr-backup", "TenantBackupMissing"},
      {"vyr-backup", "TenantBackupFailed"},
      {"vyr-backup", "TenantRestoreNeverProven"},
      {"vyr-control-plane", "ReconcileStalled"},
      {"vyr-control-plane", "ReconcileFailing"},
      {"vyr-served-certificate", "ServedCertificateExpiring"},
      {"vyr-served-certificate", "EdgeProbeDown"},
      {"vyr-restore-drill", "RestoreDrillStale"},
      {"vyr-restore-drill", "RestoreDrillNotClean"},
  };
  size_t group_at = 0;
  for (const auto& [group, alert] : listed) {
    const size_t g = rules.find("- name: " + std::string(group) + "\n");
    ASSERT_NE(g, std::string::npos) << group;
    EXPECT_GE(g, group_at) << group << " out of order";
    group_at = g;
    const size_t a = rules.find("- alert: " + std::string(alert) + "\n", g);
    ASSERT_NE(a, std::string::npos) << alert << " not in " << group;
    const size_t next = rules.find("- alert: ", a + 1);
    const std::string body = rules.substr(a, next == std::string::npos ? next : next - a);
    EXPECT_NE(body.find("severity: "), std::string::npos) << alert;
    EXPECT_NE(body.find("summary: "), std::string::npos) << alert;
    EXPECT_NE(body.find("description: "), std::string::npos) << alert;
  }
}

// The alert manager's configuration checks out with its own tool, with and
// without the bearer-token block appended: that block only lands inside the
// webhook entry while that entry is the file's last element.
TEST(Stores, AlertmanagerConfigChecksOut) {
  const std::string filled = Fill(BundleFile("observability/alertmanager.yml"),
                                  kAlertWebhookURLPlaceholder, "http://127.0.0.1:9/hook");
  ASSERT_FALSE(filled.empty());
  ASSERT_TRUE(filled.ends_with("max_alerts: 10\n"));
  for (const std::string& config : {filled, filled + std::string(kTokenBlock)}) {
    TempDir tmp;
    WriteFile(tmp.path() / "alertmanager.yml", config);
    const auto run = RunTool(tmp.path(), "amtool check-config alertmanager.yml");
    EXPECT_EQ(run.status, 0) << config << run.out << run.err;
    EXPECT_NE(run.out.find("1 receivers"), std::string::npos) << run.out;
  }
}

// Each file carries exactly the placeholders its reader fills in: one the
// reader does not know would be installed verbatim, and a missing one leaves
// a setting unset.
TEST(Bundle, PlaceholdersAreTheOnesTheReadersFill) {
  struct Expect {
    std::string_view path;
    std::set<std::string> required;
    std::set<std::string> allowed;  // beyond the required ones
  };
  const std::string bind(kObsBindPlaceholder), stores(kObsStoresPlaceholder),
      webhook(kAlertWebhookURLPlaceholder), grafana(kGrafanaBindPlaceholder),
      base(kBaseHostPlaceholder);
  const Expect expects[] = {
      {"observability/alloy.alloy", {base}, {}},
      {"observability/prometheus.yml", {bind}, {}},
      {"observability/alertmanager.yml", {webhook}, {}},
      {"observability/grafana.ini", {grafana}, {}},
      {"observability/provisioning/datasources/vyr.yaml", {stores}, {bind}},
  };
  const std::regex token("__[A-Z][A-Z_]*__");
  for (const File& f : Bundle().files) {
    std::set<std::string> found;
    const std::string text(f.bytes);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
         it != std::sregex_iterator(); ++it) {
      found.insert(it->str());
    }
    std::set<std::string> required, allowed;
    for (const Expect& e : expects) {
      if (e.path == f.path) {
        required = e.required;
        allowed = e.allowed;
      }
    }
    for (const std::string& r : required) {
      EXPECT_TRUE(found.contains(r)) << f.path << " lacks " << r;
    }
    for (const std::string& t : found) {
      EXPECT_TRUE(required.contains(t) || allowed.contains(t)) << f.path << " carries " << t;
    }
  }
}

}  // namespace
}  // namespace steerd::hostfiles
