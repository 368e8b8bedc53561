// The reloader's decisions around the load, with the edge's admin API and
// supervisor recorded instead of real.

#include "edge/reloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/edge/route_rows.h"

namespace steerd::edge {
namespace {

// Load keeps the document and reports success without opening the socket, whose path does not
// exist.
class RecordingAdmin : public CaddyAdmin {
 public:
  RecordingAdmin() : CaddyAdmin("/nonexistent/admin.sock") {}
  Status Load(const Context&, const std::string& document) override {
    loaded.push_back(document);
    return {};
  }
  std::vector<std::string> loaded;
};

class RecordingSupervisor : public EdgeSupervisor {
 public:
  Status Ensure(const Context&) override {
    // Counted before the failure is decided, so failed calls are included.
    ++calls;
    if (fail) return Fail("systemctl is gone");
    return {};
  }
  int calls = 0;
  bool fail = false;
};

// Options() hands out callbacks that point back to this object, so it must stay in place and
// outlive the reloader. The admin and supervisor are shared, which lets a test read their records
// and switch failures on between passes.
struct Harness {
  std::shared_ptr<RecordingAdmin> admin = std::make_shared<RecordingAdmin>();
  std::shared_ptr<RecordingSupervisor> supervisor = std::make_shared<RecordingSupervisor>();
  int extra_calls = 0;
  bool extra_fails = false;
  std::vector<std::string> log;

  CaddyReloaderOptions Options() {
    CaddyReloaderOptions o;
    o.BaseHost = "example.test";
    o.Issuer.Internal = true;
    o.AdminSocket = "/nonexistent/admin.sock";
    o.StorageDir = "/nonexistent/storage";
    o.Admin = admin;
    o.Supervisor = supervisor;
    o.Extra = [this](const Context&) -> Result<std::vector<db::TenantRoute>> {
      ++extra_calls;
      if (extra_fails) return Fail("node list unreadable");
      // The second route has a name instead of an IP as target, so each pass yields one active
      // route and one note.
      return std::vector<db::TenantRoute>{
          testing::RouteRow("grafana.example.test", "service_proxy", "10.79.0.2:3000"),
          testing::RouteRow("bad.example.test", "service_proxy", "localhost:3000")};
    };
    o.Logger = [this](std::string_view line) { log.emplace_back(line); };
    return o;
  }
};

TEST(ReloaderTest, BlankAdminSocketTouchesNothing) {
  Harness h;
  auto o = h.Options();
  o.AdminSocket = " ";
  CaddyReloader reloader(o);
  // Without an admin socket a pass succeeds and does nothing: neither the supervisor nor the route
  // source is asked.
  ASSERT_TRUE(reloader.Sync(Context::Background()));
  EXPECT_EQ(h.supervisor->calls, 0);
  EXPECT_EQ(h.extra_calls, 0);
  EXPECT_TRUE(h.admin->loaded.empty());
}

TEST(ReloaderTest, AdminClientNeedsASocketAndNamesTheRequestThatFailed) {
  // Uses the real client, not the recording one; a blank path is refused before any connection is
  // tried.
  auto none = CaddyAdmin(" ").Do(Context::Background(), "GET", "/config/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "caddy admin: no socket configured");
  // Here a path is given but no socket exists there. The error starts with method and path, so it
  // tells which request failed.
  auto absent = CaddyAdmin("/nonexistent/admin.sock").Load(Context::Background(), "{}");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Message().starts_with("caddy admin POST /load: "))
      << absent.error().Message();
}

TEST(ReloaderTest, FailuresBeforeTheLoadLoadNothing) {
  Harness h;
  // The supervisor comes first in a pass; when it fails, the platform routes are not even listed.
  h.supervisor->fail = true;
  CaddyReloader reloader(h.Options());
  auto s = reloader.Sync(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "supervise edge caddy: systemctl is gone");
  EXPECT_EQ(h.extra_calls, 0);

  // The same reloader is used again, so the earlier failure must not keep it from reaching the
  // next step.
  h.supervisor->fail = false;
  h.extra_fails = true;
  s = reloader.Sync(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "list platform routes: node list unreadable");
  EXPECT_TRUE(h.admin->loaded.empty());
  // Failures go back to the caller with the step's name in front and are not logged here as well.
  EXPECT_TRUE(h.log.empty());
}

TEST(ReloaderTest, LoadsOnlyChangesAndNotesSkippedRoutesEveryPass) {
  Harness h;
  auto o = h.Options();
  o.ConfigPath = "";  // no copy kept
  CaddyReloader reloader(o);
  ASSERT_TRUE(reloader.Sync(Context::Background()));
  // The same routes give the same document, so the second pass loads nothing; the supervisor is
  // still called, hence two calls below.
  ASSERT_TRUE(reloader.Sync(Context::Background()));
  ASSERT_EQ(h.admin->loaded.size(), 1u);
  EXPECT_NE(h.admin->loaded[0].find("grafana.example.test"), std::string::npos);
  EXPECT_EQ(h.supervisor->calls, 2);
  // The invalid host is noted on each pass; the load is logged once.
  int notes = 0, loads = 0;
  for (const auto& line : h.log) {
    if (line.starts_with("edge sync: ")) ++notes;
    // One of the two extra routes is active, since the one aimed at localhost is skipped.
    if (line == "reconcile: loaded caddy (1 active routes)") ++loads;
  }
  EXPECT_EQ(notes, 2) << ::testing::PrintToString(h.log);
  EXPECT_EQ(loads, 1);
}

TEST(ReloaderTest, CopyThatCannotBeWrittenIsRetriedWithTheLoad) {
  Harness h;
  auto dir =
      std::filesystem::temp_directory_path() / ("steerd-reloader-" + std::to_string(::getpid()));
  // Clears what an aborted run with the same process id may have left, as the cleanup at the end
  // is skipped when an ASSERT fails.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A directory where the copy's parent should be.
  std::ofstream(dir / "blocked") << "a file";
  auto o = h.Options();
  // "blocked" is a regular file at first, so the directory for the copy cannot be created and the
  // pass fails.
  o.ConfigPath = (dir / "blocked" / "caddy.json").string();
  CaddyReloader reloader(o);
  auto s = reloader.Sync(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create " + (dir / "blocked").string() + ": "))
      << s.error().Message();

  std::filesystem::remove(dir / "blocked");
  // With the obstacle gone, the pass creates the directory itself and writes the copy.
  ASSERT_TRUE(reloader.Sync(Context::Background()));
  // The first pass had already loaded the document before the copy failed. Two loads show that
  // such a pass does not count as done, so the unchanged document is loaded again.
  EXPECT_EQ(h.admin->loaded.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "blocked" / "caddy.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace steerd::edge
