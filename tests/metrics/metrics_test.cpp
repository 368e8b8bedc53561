/*
 * Runs a Metrics object against fake sources and a clock that the tests set, then compares lines
 * of the rendered scrape. The fakes hand back whatever their public fields hold, so a test plants
 * rows, an error or a delay there and adds the fake to Metrics; rendering then reads it. Rows and
 * clock share one base instant, which makes the expected ages exact. Passes and route probes are
 * not read from a source but pushed in through the Observe calls before rendering. Several scrapes
 * also go through promtool, which must be installed for those tests to pass.
 */
#include "metrics/metrics.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/collectors.h"
#include "metrics/scrape_support.h"

namespace steerd::metrics {
namespace {

using namespace std::chrono_literals;
using testing::HasLine;
using testing::Mentions;

// 2026-01-01T00:00:00Z and instants relative to it.
constexpr int64_t kNowMs = 1767225600000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));

// Holds a separate result for each of its three reads, so that one can fail while the other two
// still deliver. The workload acme has timestamps in the past, while fresh and never carry 0,
// which must come out as age 0 and not as the time since 1970.
struct FakeFleet : FleetSource {
  // The stamp of acme lies 90000 ms before the clock, which gives the age of 90 seconds expected
  // below.
  Result<std::vector<TenantStateRow>> tenants = std::vector<TenantStateRow>{
      {"acme", "tenant", "active", "running", kNowMs - 90000},
      {"fresh", "tenant", "provisioning", "none", 0},
  };
  Result<std::vector<WorkloadRevisionRow>> revisions = std::vector<WorkloadRevisionRow>{
      {"acme", "tenant", "active", 1, kNowMs - 3600000},
  };
  // 1500 ms before the clock gives 1.5, so ages keep fractions of a second.
  Result<std::vector<ServiceWorkloadRow>> services = std::vector<ServiceWorkloadRow>{
      {"mcpd", "healthy", kNowMs - 1500},
      {"never", "provisioning", 0},
  };
  // Delays the tenant read alone; the other two reads return at once.
  std::chrono::milliseconds hang{0};

  Result<std::vector<TenantStateRow>> MetricsTenantStates(const Context& ctx) override {
    // A source that gave up at the deadline would hide whether the scrape itself stops waiting,
    // which is what the hanging test measures.
    if (hang > 0ms) std::this_thread::sleep_for(hang);  // ignores the context on purpose
    (void)ctx;
    return tenants;
  }
  Result<std::vector<WorkloadRevisionRow>> MetricsWorkloadRevisions(const Context&) override {
    return revisions;
  }
  Result<std::vector<ServiceWorkloadRow>> MetricsServiceWorkloads(const Context&) override {
    return services;
  }
};

struct FakeOpenAI : OpenAICredentialSource {
  Result<std::vector<OpenAICredentialRow>> rows =
      std::vector<OpenAICredentialRow>{{"acme", true}, {"fresh", false}};
  Result<std::vector<OpenAICredentialRow>> MetricsTenantOpenAICredentials(const Context&) override {
    return rows;
  }
};

struct FakeContainers : ContainerSource {
  // Rows of one workload are merged: acme has two running units and one exited, and its restarts
  // add up to 2 + 1 + 0 = 3. A row with no kind still gets its series, with an empty label.
  Result<std::vector<ContainerStatus>> units = std::vector<ContainerStatus>{
      {"acme", "tenant", "running", 2},
      {"acme", "tenant", "running", 1},
      {"acme", "tenant", "exited", 0},
      {"unknown", "", "restarting", 7},
  };
  Result<std::vector<ContainerStatus>> ManagedContainers(const Context&) override { return units; }
};

struct FakeBackups : BackupSource {
  // The first stamp is the last good backup and the second the last proven restore, 60 and 7200
  // seconds back. A failed state sets the failed gauge to 1 without hiding the age of the last
  // good backup.
  Result<std::vector<TenantBackupRow>> rows = std::vector<TenantBackupRow>{
      {"acme", kNowMs - 60000, "failed", kNowMs - 7200000},
      {"fresh", 0, "", 0},
  };
  Result<std::vector<TenantBackupRow>> MetricsTenantBackups(const Context&) override {
    return rows;
  }
};

struct FakeDrills : DrillSource {
  // Last good drill 30 seconds back, then a failed state, then the endpoint counts: 40 in total,
  // 37 equal and 2 discounted.
  Result<RestoreDrillRow> row = RestoreDrillRow{kNowMs - 30000, "failed", 40, 37, 2};
  Result<RestoreDrillRow> MetricsRestoreDrill(const Context&) override { return row; }
};

// Supplies settings with a movable clock and the checks shared by the scrape tests.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsSettings Settings(Duration deadline = 5s) {
    MetricsSettings s;
    s.collect_deadline = deadline;
    // Reads now_ at each call, so a test can move time on after Metrics is built. The lambda holds
    // a pointer to the fixture, so the Metrics object must not outlive it; as a local of the test
    // body it does not.
    s.clock = [this] { return now_; };
    return s;
  }
  // Renders with neither a format nor an encoding asked for, which must give uncompressed plain
  // text. The tests can therefore search the body line by line.
  std::string Text(const Metrics& m) {
    auto s = m.Render("", "");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(s.content_encoding, "");
    return s.body;
  }
  // promtool's lint refuses a gauge whose name ends in _total; the drill's
  // endpoint count carries that name on purpose (dashboards read it), so that
  // one finding is expected and nothing else may be.
  void ExpectPromtoolPasses(const std::string& body) {
    auto r = testing::Promtool(body);
    // A missing tool is a failure, not a skip. The assertion returns from this helper only; the
    // calling test goes on.
    ASSERT_TRUE(r.found) << "promtool is not on PATH; install it with scripts/deps "
                            "(Debian package prometheus)";
    if (r.exit_code == 0) return;
    // Exit code 3 goes on to the comparison of the findings below; any other code but 0 is treated
    // as a scrape that could not be parsed.
    ASSERT_EQ(r.exit_code, 3) << "promtool could not parse the scrape:\n" << r.output << body;
    std::string rest = r.output;
    const std::string known =
        "vyr_restore_drill_endpoints_total non-counter metrics should not have \"_total\" suffix";
    // Searches from the start after each removal. Every round shortens the text, so the loop ends.
    for (auto pos = rest.find(known); pos != std::string::npos; pos = rest.find(known)) {
      rest.erase(pos, known.size());
    }
    // Removing the known finding leaves its line breaks behind, so blanks are dropped before the
    // rest is compared with nothing. Whatever is still there is an unexpected finding.
    rest.erase(std::remove_if(rest.begin(), rest.end(), ::isspace), rest.end());
    EXPECT_EQ(rest, "") << r.output;
  }

  std::chrono::system_clock::time_point now_ = kNow;
};

TEST_F(MetricsTest, FreshRegistryServesZeroRunsAndNoCollectorSeries) {
  Metrics m(Settings());
  auto body = Text(m);
  // Both outcomes must be present at 0 before the first pass, so that a reader can tell no runs
  // from a missing series.
  EXPECT_TRUE(HasLine(body, "vyr_reconcile_runs_total{result=\"ok\"} 0")) << body;
  EXPECT_TRUE(HasLine(body, "vyr_reconcile_runs_total{result=\"error\"} 0"));
  EXPECT_TRUE(HasLine(body, "vyr_reconcile_last_success_timestamp_seconds 0"));
  EXPECT_TRUE(HasLine(body, "vyr_reconcile_duration_seconds_bucket{le=\"120\"} 0"));
  EXPECT_TRUE(HasLine(body, "# HELP vyr_reconcile_runs_total Reconcile passes, by outcome."));
  for (auto name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                    "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                    "process_start_time_seconds"}) {
    // The line break before the name and the blank after it match a sample line, not the HELP or
    // TYPE line of the same metric.
    EXPECT_TRUE(Mentions(body, fmt::format("\n{} ", name))) << name;
  }
  // Collectors that were not added leave no trace, not even their up series.
  for (auto name : {"vyr_control_fleet_up", "vyr_control_backups_up", "vyr_backup_",
                    "vyr_restore_drill", "vyr_route_probe_up{", "vyr_control_runtime_up"}) {
    EXPECT_FALSE(Mentions(body, name)) << name;
  }
  ExpectPromtoolPasses(body);
}

TEST_F(MetricsTest, EverySeriesFromEveryCollectorPassesPromtool) {
  Metrics m(Settings());
  m.AddFleet(std::make_shared<FakeFleet>());
  m.AddOpenAICredentials(std::make_shared<FakeOpenAI>());
  m.AddContainers(std::make_shared<FakeContainers>());
  m.AddBackups(std::make_shared<FakeBackups>());
  m.AddRestoreDrills(std::make_shared<FakeDrills>());
  // Both passes count towards the duration, whatever their outcome, so the count is 2. Only the
  // 200 ms pass fits the 0.5 bucket, which therefore holds 1. The successful one sets the last
  // success to the clock's instant.
  m.ObserveStep(1500ms, {});
  m.ObserveStep(200ms, Fail("edge sync: refused"));
  // A host is up when it answers with something other than a server error: 200 and 404 give 1,
  // while 503 and a refused connection give 0.
  m.ObserveRouteProbes({{"acme.example.org", 200, std::nullopt},
                        {"down.example.org", 0, Error("connection refused")},
                        {"broken.example.org", 503, std::nullopt},
                        {"nomatch.example.org", 404, std::nullopt}});
  auto body = Text(m);

  const std::vector<std::string> want = {
      "vyr_reconcile_runs_total{result=\"ok\"} 1",
      "vyr_reconcile_runs_total{result=\"error\"} 1",
      "vyr_reconcile_duration_seconds_count 2",
      "vyr_reconcile_duration_seconds_bucket{le=\"0.5\"} 1",
      "vyr_reconcile_last_success_timestamp_seconds 1767225600",
      "vyr_route_probe_up{host=\"acme.example.org\"} 1",
      "vyr_route_probe_up{host=\"down.example.org\"} 0",
      "vyr_route_probe_up{host=\"broken.example.org\"} 0",
      "vyr_route_probe_up{host=\"nomatch.example.org\"} 1",
      "vyr_route_probe_http_status_code{host=\"broken.example.org\"} 503",
      "vyr_route_probe_timestamp_seconds{host=\"acme.example.org\"} 1767225600",
      "vyr_tenant_state{slug=\"acme\",kind=\"tenant\",state=\"active\"} 1",
      "vyr_tenant_deployment_state{slug=\"acme\",kind=\"tenant\",state=\"running\"} 1",
      "vyr_tenant_deployment_state_age_seconds{slug=\"acme\",kind=\"tenant\"} 90",
      "vyr_tenant_deployment_state{slug=\"fresh\",kind=\"tenant\",state=\"none\"} 1",
      "vyr_tenant_deployment_state_age_seconds{slug=\"fresh\",kind=\"tenant\"} 0",
      "vyr_workload_revisions{workload=\"acme\",kind=\"tenant\",state=\"active\"} 1",
      "vyr_workload_revision_oldest_age_seconds{workload=\"acme\",kind=\"tenant\",state=\"active\"}"
      " "
      "3600",
      "vyr_service_state{service=\"mcpd\",state=\"healthy\"} 1",
      "vyr_service_last_check_age_seconds{service=\"mcpd\"} 1.5",
      "vyr_service_last_check_age_seconds{service=\"never\"} 0",
      "vyr_control_fleet_up 1",
      "vyr_tenant_openai_credential{slug=\"acme\"} 1",
      "vyr_tenant_openai_credential{slug=\"fresh\"} 0",
      "vyr_control_openai_credentials_up 1",
      "vyr_control_runtime_up 1",
      "vyr_workload_containers{slug=\"acme\",kind=\"tenant\",state=\"running\"} 2",
      "vyr_workload_containers{slug=\"acme\",kind=\"tenant\",state=\"exited\"} 1",
      "vyr_workload_container_restarts{slug=\"acme\",kind=\"tenant\"} 3",
      "vyr_workload_container_restarts{slug=\"unknown\",kind=\"\"} 7",
      "vyr_backup_last_ok_age_seconds{slug=\"acme\"} 60",
      "vyr_backup_failed{slug=\"acme\"} 1",
      "vyr_backup_last_restore_proven_age_seconds{slug=\"acme\"} 7200",
      "vyr_backup_last_ok_age_seconds{slug=\"fresh\"} 0",
      "vyr_backup_failed{slug=\"fresh\"} 0",
      "vyr_backup_last_restore_proven_age_seconds{slug=\"fresh\"} 0",
      "vyr_control_backups_up 1",
      "vyr_restore_drill_last_ok_age_seconds 30",
      "vyr_restore_drill_failed 1",
      "vyr_restore_drill_endpoints_total 40",
      "vyr_restore_drill_endpoints_equal 37",
      "vyr_restore_drill_endpoints_discounted 2",
      "vyr_control_restore_drills_up 1",
  };
  for (const auto& line : want) EXPECT_TRUE(HasLine(body, line)) << line;
  // 29 series of the control plane's own, each with its help text.
  int families = 0;
  // Counts help lines with the vyr_ prefix, so the process metrics stay out of the sum. Adding or
  // removing a metric family means changing the expected number below.
  for (size_t pos = body.find("# HELP vyr_"); pos != std::string::npos;
       pos = body.find("# HELP vyr_", pos + 1)) {
    ++families;
  }
  EXPECT_EQ(families, 29);
  ExpectPromtoolPasses(body);

  auto om = m.Render("application/openmetrics-text;version=1.0.0", "gzip");
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(om.content_encoding, "gzip");
  // These are the two bytes that open a gzip stream; they show that the body really is compressed
  // and not just labelled so.
  EXPECT_EQ(om.body.substr(0, 2), "\x1f\x8b");
}

TEST_F(MetricsTest, ProbeCycleWithoutAHostRemovesItsSeries) {
  Metrics m(Settings());
  m.ObserveRouteProbes(
      {{"a.example.org", 200, std::nullopt}, {"b.example.org", 200, std::nullopt}});
  now_ += 60s;
  // The second cycle replaces the whole set of hosts: a disappears, and b turns to 0 for its 502
  // with a timestamp 60 seconds later, 1767225660.
  m.ObserveRouteProbes({{"b.example.org", 502, std::nullopt}});
  auto body = Text(m);
  EXPECT_FALSE(Mentions(body, "a.example.org"));
  EXPECT_TRUE(HasLine(body, "vyr_route_probe_up{host=\"b.example.org\"} 0"));
  EXPECT_TRUE(
      HasLine(body, "vyr_route_probe_timestamp_seconds{host=\"b.example.org\"} 1767225660"));
  // An empty cycle must clear the last host too, not leave the previous results standing.
  m.ObserveRouteProbes({});
  EXPECT_FALSE(Mentions(Text(m), "b.example.org"));
}

TEST_F(MetricsTest, FailedReadsLeaveOnlyTheirUpSeriesAtZero) {
  Metrics m(Settings());
  auto fleet = std::make_shared<FakeFleet>();
  // Only the tenant read fails here. The up series drops to 0 for the fleet as a whole, yet the
  // rows of the other two reads are still served.
  fleet->tenants = std::unexpected(Error("connection reset"));
  auto openai = std::make_shared<FakeOpenAI>();
  openai->rows = std::unexpected(Error("x"));
  auto units = std::make_shared<FakeContainers>();
  units->units = std::unexpected(Error("systemctl: exit status 1"));
  auto backups = std::make_shared<FakeBackups>();
  backups->rows = std::unexpected(Error("x"));
  auto drills = std::make_shared<FakeDrills>();
  drills->row = std::unexpected(Error("x"));
  m.AddFleet(fleet);
  m.AddOpenAICredentials(openai);
  m.AddContainers(units);
  m.AddBackups(backups);
  m.AddRestoreDrills(drills);
  auto body = Text(m);
  EXPECT_TRUE(HasLine(body, "vyr_control_fleet_up 0"));
  EXPECT_FALSE(Mentions(body, "vyr_tenant_state{"));
  EXPECT_TRUE(HasLine(
      body, "vyr_workload_revisions{workload=\"acme\",kind=\"tenant\",state=\"active\"} 1"));
  EXPECT_TRUE(HasLine(body, "vyr_service_state{service=\"mcpd\",state=\"healthy\"} 1"));
  for (auto up : {"vyr_control_openai_credentials_up 0", "vyr_control_runtime_up 0",
                  "vyr_control_backups_up 0", "vyr_control_restore_drills_up 0"}) {
    EXPECT_TRUE(HasLine(body, up)) << up;
  }
  for (auto absent :
       {"vyr_tenant_openai_credential{", "vyr_workload_containers",
        "vyr_workload_container_restarts", "vyr_backup_failed", "vyr_restore_drill_failed"}) {
    EXPECT_FALSE(Mentions(body, absent)) << absent;
  }
  // The counters that Metrics keeps itself do not depend on a source, so they survive when each
  // collector reports a failure.
  EXPECT_TRUE(HasLine(body, "vyr_reconcile_runs_total{result=\"ok\"} 0"));
  ExpectPromtoolPasses(body);
}

TEST_F(MetricsTest, HangingCollectorLeavesItsUpGaugeAtZeroWithoutFailingTheScrape) {
  // The deadline of 200 ms lies well below the 1500 ms that the read takes. The limit of 1200 ms
  // leaves a second of slack for a slow machine and still fails if the scrape waits for the read
  // to end.
  Metrics m(Settings(200ms));
  auto fleet = std::make_shared<FakeFleet>();
  fleet->hang = 1500ms;
  m.AddFleet(fleet);
  m.AddContainers(std::make_shared<FakeContainers>());
  // Measured with the steady clock, since the clock given to Metrics stands still.
  auto begin = std::chrono::steady_clock::now();
  auto scrape = m.Render("", "");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(scrape.status, 200);
  EXPECT_LT(took, 1200ms) << "the scrape waited for the hanging read";
  EXPECT_TRUE(HasLine(scrape.body, "vyr_control_fleet_up 0")) << scrape.body;
  EXPECT_FALSE(Mentions(scrape.body, "vyr_tenant_state{"));
  // The collector that answers in time must keep its result although the other one hangs.
  EXPECT_TRUE(HasLine(scrape.body, "vyr_control_runtime_up 1"));
  EXPECT_TRUE(HasLine(scrape.body, "vyr_reconcile_runs_total{result=\"ok\"} 0"));
  std::this_thread::sleep_for(1500ms);  // let the abandoned read end before its source goes
}

// Keeps the headers, the status and the body in memory for the tests to read; a status of 0 means
// that none has been written yet.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  // The first status stays and later calls change nothing, so a handler's own code is not
  // overwritten by the 200 that Write supplies.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view bytes) override {
    WriteHeader(200);
    body += bytes;
    return {};
  }
  Status Flush() override { return {}; }
  bool HeaderWritten() const override { return status != 0; }
  int StatusCode() const override { return status; }
  void Abort() override {}
  void CloseAfterResponse() override {}

  http::Headers headers;
  int status = 0;
  std::string body;
};

TEST_F(MetricsTest, HandlerServesTheNegotiatedScrape) {
  Metrics m(Settings());
  auto handler = m.Handler();
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  req.headers.Set("Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5");
  req.headers.Set("Accept-Encoding", "gzip");
  RecordingWriter w;
  handler(w, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.body.substr(0, 2), "\x1f\x8b");

  // A request without headers goes through the same handler and gets plain text. Content-Encoding
  // must be absent altogether, not present with an empty value.
  http::Request plain;
  RecordingWriter w2;
  handler(w2, plain);
  EXPECT_EQ(w2.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(w2.headers.Has("Content-Encoding"));
  EXPECT_TRUE(HasLine(w2.body, "vyr_reconcile_runs_total{result=\"error\"} 0"));
}

// Zero and negative stamps count as no time at all and give age 0. Otherwise the difference in
// milliseconds becomes seconds: 2500 gives 2.5 and 86400000 gives 86400, one day.
TEST_F(MetricsTest, AgesCountFromTheCollectionInstantAndNeverFromZero) {
  struct Case {
    int64_t at;
    double want;
  } cases[] = {{0, 0}, {-5, 0}, {kNowMs, 0}, {kNowMs - 2500, 2.5}, {kNowMs - 86400000, 86400}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(AgeSeconds(kNowMs, c.at), c.want) << c.at;
}

}  // namespace
}  // namespace steerd::metrics
