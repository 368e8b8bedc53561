// The stand-in tenant daemon's admin API keeps the contract the control
// plane and the restore drills rely on: only the control plane's service
// token for that call is accepted, its archive is one the control plane's
// reader takes as restorable, a restore swaps its data whole and answers the
// restore report, and a replayed ledger is recorded with the data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/archive.h"
#include "backup/service.h"
#include "httpclient/client.h"
#include "support/backup/standin_daemon.h"
#include "support/backup/zip_writer.h"
#include "support/runtime/temp_dir.h"
#include "token/service.h"

namespace steerd {
namespace {

using ::testing::HasSubstr;
using testing::StandinDaemon;
using testing::WriteFixture;
using Json = nlohmann::json;

// Daemons started with the default flags get this key, and the tokens they should accept are
// minted with it. The second key makes tokens that are well formed but belong to another tenant.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// The claims that go with a replay token; the other admin calls in these tests carry backup:write
// alone.
const std::vector<std::string> kReplayClaims = {"projects:write", "worktime:write", "people:write",
                                                "finance:write",  "settings:write", "backup:write"};

// Mints a token as the control plane would. The age moves the minting time into the past, so an
// expired token is had without waiting: one two hours old is answered with 401. A failed mint is
// recorded as a test failure and gives an empty string, which Call then treats as no token.
std::string Token(const std::string& key, const std::string& id,
                  std::vector<std::string> claims = {"backup:write"},
                  std::chrono::seconds age = std::chrono::seconds(0)) {
  token::Request req;
  req.key = key;
  req.subject = "urn:vyr:service:steerd";
  req.claims = std::move(claims);
  req.id = id;
  req.now = std::chrono::system_clock::now() - age;
  auto t = token::Mint(req);
  EXPECT_TRUE(t) << t.error().Message();
  return t.value_or("");
}

// Googletest builds a new fixture object for each test, so the temporary directory, and the data
// and archives under it, are not shared between tests.
class StandinAdminTest : public ::testing::Test {
 protected:
  // Gives null when the daemon does not come up, with the failure already recorded; the callers
  // assert on the pointer before they use it. Passing an empty flag list starts a daemon without a
  // key.
  std::unique_ptr<StandinDaemon> Start(const std::string& fixtures,
                                       std::vector<std::string> flags = {"-access-key", kKey}) {
    auto d = StandinDaemon::Start(fixtures, std::move(flags));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  // Sends one request and returns the answer whatever its status, so that refusals can be checked
  // too. A transport failure is recorded with EXPECT, since ASSERT cannot be used in a function
  // that returns a value, and the caller goes on with a default response.
  httpclient::Response Call(const StandinDaemon& d, const std::string& method,
                            const std::string& path, const std::string& token,
                            std::string body = "", std::string type = "application/zip") {
    httpclient::Request r{method, "http://" + d.endpoint() + path, {}, std::move(body)};
    // An empty token leaves the header out altogether, which is how the case without a token is
    // made and how /standin/admin is read.
    if (!token.empty()) r.headers.Add("Authorization", "Bearer " + token);
    if (!r.body.empty()) r.headers.Add("Content-Type", type);
    auto resp = http_.Do(Context::Background(), r);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp.value_or(httpclient::Response{});
  }

  // Takes an archive and returns its bytes. A bad status is recorded but does not stop the test,
  // so the body may then be an error text.
  std::string Backup(const StandinDaemon& d) {
    auto a = Call(d, "GET", "/v1/admin/backup", Token(kKey, "control-backup"));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/zip");
    return a.body;
  }

  // The status is not looked at: the callers compare the body with the exact data they expect, and
  // an error text would fail that comparison.
  std::string Read(const StandinDaemon& d, const std::string& path) {
    return Call(d, "GET", path, Token(kKey, "control-backup")).body;
  }

  httpclient::Client http_;
  testing::TempDir dir_;
};

// Tries four routes with six kinds of bad call, 24 requests in all, and then checks that the data
// is as it was.
TEST_F(StandinAdminTest, OnlyTheControlPlanesTokenForTheCallIsAccepted) {
  const std::string data = dir_.path() + "/data";
  WriteFixture(data, "/v1/employees", R"({"items":[{"id":1}]})");
  // Both daemons run over the same data directory and differ only in the key, so the refusal by
  // the keyless one comes down to the missing key.
  auto keyed = Start(data);
  auto keyless = Start(data, {});
  ASSERT_TRUE(keyed && keyless);
  struct Route {
    std::string method, path, id;
    std::vector<std::string> claims;
  } routes[] = {
      {"GET", "/v1/admin/backup", "control-backup", {"backup:write"}},
      {"POST", "/v1/admin/restore", "control-restore", {"backup:write"}},
      {"GET", "/v1/admin/erasures", "control-ledger", {"backup:write"}},
      {"POST", "/v1/admin/erasures/replay", "control-replay", kReplayClaims},
  };
  for (const auto& rt : routes) {
    // Apart from the call without a token, a case departs from an acceptable call in one respect,
    // so a 401 points at the rule that was broken. The last one sends a right token to a daemon
    // that has no key to check it with.
    struct Case {
      std::string what;
      const StandinDaemon* d;
      std::string token;
    } cases[] = {
        {"no token", keyed.get(), ""},
        {"another tenant's key", keyed.get(), Token(kOtherKey, rt.id, rt.claims)},
        {"another call's token id", keyed.get(), Token(kKey, "control-other", rt.claims)},
        {"other claims", keyed.get(), Token(kKey, rt.id, {"people:write"})},
        {"expired", keyed.get(), Token(kKey, rt.id, rt.claims, std::chrono::hours(2))},
        {"a stand-in without a key", keyless.get(), Token(kKey, rt.id, rt.claims)},
    };
    for (const auto& c : cases) {
      auto a = Call(*c.d, rt.method, rt.path, c.token, rt.method == "POST" ? "{}" : "");
      EXPECT_EQ(a.status, 401) << rt.path << ": " << c.what << ": " << a.body;
    }
  }
  // Nothing reached the data: no replay was recorded, no restore replaced it.
  auto shown = Json::parse(Call(*keyed, "GET", "/standin/admin", "").body);
  // This page is read without a token, so what it shows does not hang on the token rules under
  // test.
  EXPECT_TRUE(shown["replays"].empty());
  EXPECT_EQ(Read(*keyed, "/v1/employees"), R"({"items":[{"id":1}]})");
}

// Takes an archive from one daemon, checks it with the control plane's own reader, restores it
// into a second daemon, records a replay there and carries that back to the first.
TEST_F(StandinAdminTest, ItsArchiveRestoresElsewhereWithTheReportAndTheReplaysTravelWithIt) {
  const std::string live = dir_.path() + "/live", copy = dir_.path() + "/copy";
  const std::string employees = R"({"items":[{"id":1},{"id":2},{"id":3}]})";
  // The sequence numbers leave a gap, so the highest, 4, cannot be mistaken for the number of
  // entries, 2. The spaces after the colons would be lost if the ledger were parsed and written
  // out again, so the later comparisons show that its bytes are kept.
  const std::string ledger = R"({"items": [{"seq": 1}, {"seq": 4, "table": "employee"}]})";
  WriteFixture(live, "/v1/employees", employees);
  // The byte 0x89 is not valid UTF-8 on its own, so this blob comes through whole only if it is
  // carried as bytes and not as text.
  WriteFixture(live, "/v1/blobs/logo", "PNG\x89 bytes", "");
  WriteFixture(live, "/erasures", ledger);
  std::filesystem::create_directories(copy);
  // This entry exists in the copy alone and must be gone after the restore.
  WriteFixture(copy, "/v1/old", "[1]");
  auto a = Start(live);
  auto b = Start(copy);
  ASSERT_TRUE(a && b);

  // The control plane's reader takes the archive as restorable.
  const std::string zip = dir_.path() + "/backup.zip";
  // The temporary stream is closed at the end of this statement, so the whole archive is on disk
  // before the reader opens it.
  std::ofstream(zip, std::ios::binary) << Backup(*a);
  auto m = backup::ReadArchiveManifest(zip);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(backup::Restorable(*m));
  EXPECT_EQ(m->erasure_max_seq, 4);
  // The three items of the employees file are counted as rows; the blob is not among the tables
  // and is counted apart.
  EXPECT_EQ(m->table_counts, (std::map<std::string, int64_t>{{"v1/employees.json", 3}}));
  EXPECT_EQ(m->blobs_referenced, 1);
  ASSERT_TRUE(backup::ExtractLedger(zip, dir_.path() + "/ledger", m->erasure_max_seq));
  std::ifstream extracted(dir_.path() + "/ledger");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(extracted), {}), ledger);

  // A drill's token is accepted as well; the copy then holds the live data
  // and nothing of its own.
  std::ifstream in(zip, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  auto restored = Call(*b, "POST", "/v1/admin/restore", Token(kKey, "control-drill"), bytes);
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto report = Json::parse(restored.body);
  EXPECT_EQ(report["payload"], "db.dump");
  EXPECT_EQ(report["rowsLoaded"], Json({{"v1/employees.json", 3}}));
  EXPECT_EQ(report["blobsWritten"], 1);
  EXPECT_EQ(report["mismatches"], Json::array());
  EXPECT_EQ(report["manifest"]["erasureMaxSeq"], 4);
  EXPECT_EQ(report["manifest"]["retentionYears"], 10);
  EXPECT_EQ(report["manifest"]["tableCounts"], Json({{"v1/employees.json", 3}}));
  const std::string created = report["manifest"]["createdAt"];
  std::tm tm{};
  // Parsing stops after the seconds and leaves a rest such as ".000Z". Skipping the dot gives the
  // milliseconds, and atoi stops at the Z.
  const char* rest = strptime(created.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_NE(rest, nullptr) << created;
  // The report gives the instant as text and the manifest as milliseconds since the epoch. For
  // 2023-11-14T22:13:20.000Z this is 1700000000 * 1000 + 0. timegm reads the fields as UTC, so the
  // machine's time zone plays no part.
  EXPECT_EQ(timegm(&tm) * 1000 + std::atoi(rest + 1), m->created_at) << created;
  EXPECT_EQ(std::string(rest).size(), 5u) << created;
  EXPECT_EQ(Read(*b, "/v1/employees"), employees);
  EXPECT_EQ(Read(*b, "/v1/blobs/logo"), "PNG\x89 bytes");
  // A 404, not a 401: the token is accepted for reading data under this id, and the copy's old
  // entry is gone.
  EXPECT_EQ(Call(*b, "GET", "/v1/old", Token(kKey, "x")).status, 404);
  EXPECT_EQ(Call(*b, "GET", "/v1/admin/erasures", Token(kKey, "control-ledger")).body, ledger);

  // A replay is recorded in the copy's data, so the copy's next archive
  // carries it back to the live stand-in.
  const std::string sent = R"({"items":[{"seq":5,"table":"person","row":"x"}]})";
  auto replay = Call(*b, "POST", "/v1/admin/erasures/replay",
                     Token(kKey, "control-replay", kReplayClaims), sent, "application/json");
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(Json::parse(Call(*b, "GET", "/standin/admin", "").body)["replays"], Json({sent}));
  // The archive is fetched from the copy while the arguments are built, so it is complete before
  // the live daemon is asked to restore.
  auto back = Call(*a, "POST", "/v1/admin/restore", Token(kKey, "control-restore"), Backup(*b));
  ASSERT_EQ(back.status, 200) << back.body;
  auto shown = Json::parse(Call(*a, "GET", "/standin/admin", "").body);
  EXPECT_EQ(shown["replays"], Json({sent}));
  // The replay is kept beside the ledger, not merged into it: entry 5 is missing here, and the
  // ledger is still the text first written.
  EXPECT_EQ(shown["ledger"], ledger);
}

TEST_F(StandinAdminTest, AnyRestorableArchiveLoadsAndABrokenOneChangesNothing) {
  const std::string data = dir_.path() + "/data";
  WriteFixture(data, "/v1/employees", "[1,2]");
  auto d = Start(data);
  ASSERT_TRUE(d);
  // Builds an archive from the members in the order given, which the ledger-first case depends on,
  // and posts it. The same file is written anew for each call.
  auto restore = [&](const std::vector<backuptest::Member>& members) {
    const std::string zip = dir_.path() + "/in.zip";
    backuptest::WriteZip(zip, members);
    std::ifstream in(zip, std::ios::binary);
    return Call(*d, "POST", "/v1/admin/restore", Token(kKey, "control-restore"),
                std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const std::string manifest = backuptest::GoodManifest();
  const std::string ledger = backuptest::Ledger({1, 2});
  // A refused archive must give 422 with a text that names the reason, and leave the employees as
  // they were.
  struct Case {
    std::string what;
    std::vector<backuptest::Member> members;
    std::string detail;
  } refused[] = {
      {"ledger first", {{"erasures.json", ledger}, {"manifest.json", manifest}}, "does not start"},
      {"no payload", {{"manifest.json", manifest}, {"erasures.json", ledger}}, "no db.dump"},
      {"not a ledger",
       {{"manifest.json", manifest}, {"erasures.json", "[]"}, {"db.dump", "x"}},
       "not a ledger"},
      {"a path out of the data",
       {{"manifest.json", manifest},
        {"erasures.json", ledger},
        {"db.dump", R"({"files":{"../escape":"eA=="}})"}},
       "cannot hold: ../escape"},
  };
  for (const auto& c : refused) {
    auto a = restore(c.members);
    EXPECT_EQ(a.status, 422) << c.what;
    EXPECT_THAT(a.body, HasSubstr(c.detail)) << c.what;
    EXPECT_EQ(Read(*d, "/v1/employees"), "[1,2]") << c.what;
  }
  // From the data directory, "../escape" would land here, next to it.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape"));

  // Another daemon's dump is kept as it came, with nothing to mismatch.
  auto a = restore({{"manifest.json", manifest}, {"erasures.json", ledger}, {"db.dump", "PGDMP"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto report = Json::parse(a.body);
  EXPECT_EQ(report["payload"], "db.dump");
  EXPECT_EQ(report["mismatches"], Json::array());
  EXPECT_EQ(report["manifest"]["createdAt"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(report["manifest"]["tenantSlug"], "acme");
  // The dump brought no employees file, and the old one did not survive: the data is replaced, not
  // merged.
  EXPECT_EQ(Call(*d, "GET", "/v1/employees", Token(kKey, "x")).status, 404);
  EXPECT_EQ(Call(*d, "GET", "/v1/admin/erasures", Token(kKey, "control-ledger")).body, ledger);

  // A manifest that leaves out what the stand-in does not need still loads;
  // its instant is the epoch, one before it keeps its milliseconds apart.
  for (const auto& [created, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "1970-01-01T00:00:00.000Z"}, {R"("created_at":-1,)", "1969-12-31T23:59:59.999Z"}}) {
    // The optional field brings its own comma, so both forms are valid JSON. With -1 millisecond
    // the second must be rounded down to -1, leaving 999 milliseconds; rounding towards zero would
    // leave a negative fraction.
    auto sparse = restore({{"manifest.json", "{" + created + R"("payloads":["db.dump"]})"},
                           {"erasures.json", ledger},
                           {"db.dump", "PGDMP"}});
    ASSERT_EQ(sparse.status, 200) << sparse.body;
    EXPECT_EQ(Json::parse(sparse.body)["manifest"]["createdAt"], want);
  }

  // A dump of the stand-in's own form that lacks a table its manifest counts
  // is loaded and reported.
  auto partial = restore({{"manifest.json", manifest},
                          {"erasures.json", ledger},
                          {"db.dump", R"({"files":{"v1/employees.json":"WzFd"}})"}});
  ASSERT_EQ(partial.status, 200) << partial.body;
  report = Json::parse(partial.body);
  EXPECT_EQ(report["rowsLoaded"], Json({{"v1/employees.json", 1}}));
  // The manifest counts a table named employee, while the dump holds v1/employees.json, so the
  // counted name is reported. The loaded file that the manifest does not count is not a mismatch.
  EXPECT_EQ(report["mismatches"], Json({"employee: not in the dump"}));
  EXPECT_EQ(Read(*d, "/v1/employees"), "[1]");
}

}  // namespace
}  // namespace steerd
