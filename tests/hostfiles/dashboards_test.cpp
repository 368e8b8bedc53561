#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "hostfiles/bundle.h"
#include "tool_run.h"

namespace steerd::hostfiles {
namespace {

using json = nlohmann::json;
using testing::BundleFile;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kPrometheusUID = "vyr-prometheus";
constexpr std::string_view kLogsUID = "vyr-victorialogs";

json Dashboard(std::string_view name) {
  return json::parse(BundleFile("observability/dashboards/" + std::string(name)), nullptr,
                     /*allow_exceptions=*/false);
}

// Panel titles in layout order; a row's title stands for the row.
std::vector<std::string> Titles(const json& dash) {
  std::vector<std::string> out;
  for (const json& p : dash.value("panels", json::array())) {
    out.push_back(p.value("type", "") == "row" ? "row " + p.value("title", "")
                                               : p.value("title", ""));
  }
  return out;
}

struct DashCase {
  std::string_view file;
  std::string_view title;
  std::vector<std::string> panels;
};

const std::vector<DashCase>& Cases() {
  static const std::vector<DashCase> cases = {
      {"vyr-fleet.json",
       "vyr Fleet",
       {"row Deployment",
        "Tenants failing to deploy",
        "Since the reconciler last succeeded",
        "Tenant state against deployment state",
        "Container restarts by tenant",
        "Oldest revision waiting to activate",
        "Deployment state age by tenant",
        "Fleet services",
        "row Application",
        "Mail waiting to send",
        "Oldest mail delivery overdue",
        "Server errors per second",
        "Database connections in use",
        "row Edge traffic",
        "Requests per second by vhost",
        "5xx per second by vhost",
        "Error ratio by vhost",
        "p95 latency by vhost",
        "Edge reachable",
        "Wildcard certificate expiry in days",
        "row Host",
        "Failed systemd units"}},
      {"vyr-host.json",
       "vyr Host",
       {"Disk free on /", "Filesystem space available", "CPU busy", "Memory available",
        "Load average over 1 minute", "Failed systemd units"}},
      {"vyr-logs.json",
       "vyr Logs",
       {"Tenant logs", "Edge access log", "Errors across the fleet", "CardDAV 401s"}},
  };
  return cases;
}

// The dashboards are the three listed, valid JSON, with the listed panels,
// refreshed every minute over the last six hours, and every panel on a data
// source that Grafana is provisioned with.
TEST(Dashboards, AreTheListedOnes) {
  EXPECT_EQ(Bundle().Under("observability/dashboards/").size(), Cases().size());
  const std::string sources = BundleFile("observability/provisioning/datasources/vyr.yaml");
  for (std::string_view uid : {kPrometheusUID, kLogsUID}) {
    EXPECT_NE(sources.find("uid: " + std::string(uid) + "\n"), std::string::npos) << uid;
  }
  std::set<std::string> uids;
  for (const DashCase& c : Cases()) {
    const json dash = Dashboard(c.file);
    ASSERT_TRUE(dash.is_object()) << c.file << " is not JSON";
    EXPECT_EQ(dash.value("title", ""), c.title);
    EXPECT_EQ(dash.value("refresh", ""), "1m") << c.file;
    EXPECT_EQ(dash["time"].value("from", ""), "now-6h") << c.file;
    const json tags = dash.value("tags", json::array());
    EXPECT_NE(std::find(tags.begin(), tags.end(), "vyr"), tags.end()) << c.file;
    EXPECT_TRUE(uids.insert(dash.value("uid", "")).second) << c.file << " shares its uid";
    EXPECT_EQ(Titles(dash), c.panels) << c.file;
    for (const json& p : dash["panels"]) {
      if (p.value("type", "") == "row") continue;
      const std::string uid = p["datasource"].value("uid", "");
      EXPECT_TRUE(uid == kPrometheusUID || uid == kLogsUID) << c.file << ": " << p["title"];
      EXPECT_FALSE(p.value("targets", json::array()).empty()) << c.file << ": " << p["title"];
    }
  }
}

// The logs dashboard reads only the log store and offers the slug (default
// every tenant) and a free query as variables.
TEST(Dashboards, LogsUseTheLogStoreAndItsVariables) {
  const json dash = Dashboard("vyr-logs.json");
  ASSERT_TRUE(dash.is_object());
  for (const json& p : dash["panels"]) {
    EXPECT_EQ(p["datasource"].value("uid", ""), kLogsUID) << p["title"];
  }
  const json& vars = dash["templating"]["list"];
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].value("name", ""), "slug");
  EXPECT_EQ(vars[0]["current"].value("value", ""), "*");
  EXPECT_EQ(vars[1].value("name", ""), "query");
}

// Every metric query of every dashboard is valid PromQL: the queries are
// handed to promtool as recording rules, whose check parses each one.
TEST(Dashboards, MetricQueriesParse) {
  std::string rules = "groups:\n  - name: dashboards\n    rules:\n";
  int n = 0;
  for (const DashCase& c : Cases()) {
    const json dash = Dashboard(c.file);
    ASSERT_TRUE(dash.is_object()) << c.file;
    for (const json& p : dash["panels"]) {
      if (p.value("type", "") == "row") continue;
      if (p["datasource"].value("uid", "") != kPrometheusUID) continue;
      for (const json& t : p["targets"]) {
        rules += "      - record: dashboard:query" + std::to_string(n++) + "\n";
        // A JSON string is a valid YAML double-quoted scalar.
        rules += "        expr: " + json(t.value("expr", "")).dump() + "\n";
      }
    }
  }
  ASSERT_GT(n, 20);
  TempDir tmp;
  WriteFile(tmp.path() / "queries.yml", rules);
  const auto run = RunTool(tmp.path(), "promtool check rules queries.yml");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace steerd::hostfiles
