// The drill on the scratch node over a scripted session: the commands it
// sends, how it quotes them, what each failure says, and that the node is
// cleared and the session closed on every path.
#include "backup/drill/scratch.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "backup/instances/restorer.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "dbx/value.h"
#include "support/backup/tenant_rows.h"
#include "support/pg/database_test.h"
#include "support/runtime/temp_dir.h"

namespace steerd::backup::drill {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Names the directory Reset creates under store_ and is also the digest in the default pin, so the
// Restorer finds the release in its local store. Changing one use without the other gives the "is
// not cached" failure.
constexpr char kDigest[] = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
// The live side's signing key, handed out by the live_key callback. The signing test checks that
// the restored daemon's key differs from it and that the walk receives both.
constexpr char kLiveKey[] = "0011223344556677889900112233445566778899001122334455667788990011";

// Answers each command by the first rule whose text it contains; commands
// no rule names succeed with no output.
class ScriptedSession final : public ssh::NodeSession {
 public:
  // One scripted answer. Matching is by substring and the first hit wins, so a narrower or
  // overriding rule has to stand ahead of a broader one. A non-zero exit makes the command fail
  // with out as its text.
  struct Rule {
    std::string contains;
    std::string out;
    int exit = 0;
    bool once = false;  // answers only the first command it names
    // Set by Run on the first match. It matters just for rules with once set.
    bool used = false;
  };
  ssh::RunOutcome Run(const Context&, const std::string& command) override {
    // Recorded before any rule is looked at, so a command that is scripted to fail still shows up
    // in the log the tests compare.
    ran->push_back(command);
    for (auto& r : rules) {
      // A spent once rule is passed over rather than ending the search, so later rules, or the
      // default success, answer the next such command. With "systemctl stop" marked once, the
      // opening teardown fails and the closing one succeeds.
      if (command.find(r.contains) == std::string::npos || (r.once && r.used)) continue;
      r.used = true;
      ssh::RunOutcome o{{r.out, "", r.exit}, {}};
      // A failing rule sets both the exit code and the status. The wanted messages in the failure
      // table end in this text, for instance "remote command exit 1: unit busy".
      if (r.exit != 0) o.status = Fail(fmt::format("remote command exit {}: {}", r.exit, r.out));
      return o;
    }
    return {};
  }
  // Logs one line per walked entry, directories included, and copies nothing. A release holding
  // bin/vyrd therefore gives two lines, one for bin and one for bin/vyrd.
  Status UploadFS(const Context&, const ssh::FileTree& tree, const std::string& dir) override {
    auto entries = tree.Walk("");
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) ran->push_back("upload " + dir + "/" + e.path);
    return {};
  }
  Status Close() override {
    // Goes into the same log as the commands, so a test can tell that closing came after the last
    // of them.
    ran->push_back("closed");
    return {};
  }
  std::string PresentedHostKey() const override { return ""; }

  std::vector<Rule> rules;
  // Shared because the drill owns the session and may destroy it before the test looks. The dialer
  // keeps a second reference, which holds the log alive.
  std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();
};

// Hands out a new ScriptedSession on each successful dial and keeps hold of the latest one's log.
// Setting error makes the dial fail instead.
class OneSession final : public ssh::NodeDialer {
 public:
  Result<std::unique_ptr<ssh::NodeSession>> Dial(const Context&, const ssh::Target& t) override {
    // Noted before the error check, so failed attempts are counted as well.
    dialed.push_back(fmt::format("{}@{}:{}", t.User, t.Address, t.Port));
    if (!error.empty()) return Fail(error);
    auto s = std::make_unique<ScriptedSession>();
    // The rules are copied, so the used marks of one session do not carry over to the next dial.
    s->rules = rules;
    // Replaces the log of an earlier dial. A failed dial returns before this, leaving ran as it
    // was, which is null if no dial has succeeded yet.
    ran = s->ran;
    return std::unique_ptr<ssh::NodeSession>(std::move(s));
  }
  std::vector<ScriptedSession::Rule> rules;
  std::string error;
  std::vector<std::string> dialed;
  std::shared_ptr<std::vector<std::string>> ran;
};

// Returns a preset comparison or error and keeps the context it was called with, so tests can
// check what the drill passes to the walk.
class FakeWalker final : public Walker {
 public:
  Result<Comparison> Walk(const Context&, const WalkContext& wc) const override {
    // Stored before the error check, so a failed walk also leaves its context behind.
    seen = wc;
    if (!error.empty()) return Fail(error);
    return result;
  }
  // A passing result: 4 equal and 1 discounted make up the total of 5, nothing is unexplained, and
  // served is above zero. Tests that need another verdict replace it.
  Comparison result{.total = 5, .equal = 4, .discounted = 1, .served = 4};
  std::string error;
  // Mutable because Walk is const in the interface and still has to record its argument.
  mutable WalkContext seen;
};

// A restore report the drill accepts: the payload is listed in the manifest and there are no
// mismatches. Failure cases copy it and change one aspect. createdAt has an offset and
// milliseconds on purpose of the dump_time_ms check, which expects both to be honoured.
nlohmann::json Report() {
  return {{"payload", "db.dump"},
          {"manifest",
           {{"formatVersion", 1},
            {"tenantSlug", "acme"},
            {"createdAt", "2026-01-02T03:04:05.250+01:00"},
            {"payloads", {"db.dump", "blobs"}},
            {"auditMaxSeq", 42},
            {"tableCounts", {{"employee", 3}}}}},
          {"rowsLoaded", {{"employee", 3}}},
          {"blobsWritten", 2},
          {"mismatches", nlohmann::json::array()}};
}

// Builds output in the shape curl gives with the write-out '\n%{http_code}': body, newline,
// status. A body of "x" with 200 becomes "x\n200\n", which SplitStatus takes apart again.
std::string CurlOut(const std::string& body, int status) {
  return body + "\n" + std::to_string(status) + "\n";
}

// Runs NodeDrill against a database holding a real tenant row, while the node, the walk, file
// installs and the health probe are faked. Tests adjust the members first and then call Make,
// which reads them.
class ScratchDrillTest : public testpg::DatabaseTest<> {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check
    // Reset would go on to use pool_ after a failed setup.
    if (HasFatalFailure()) return;
    Reset();
  }

  // A fresh tenant, node script and walker.
  void Reset() {
    // The directory layout is digest, then the release tree. The uploads the drill makes come from
    // here, which is why the ordered test expects bin and bin/vyrd.
    std::filesystem::create_directories(store_ / kDigest / "bin");
    std::ofstream(store_ / kDigest / "bin" / "vyrd") << "#!/bin/sh\n";
    // The increment gives each call its own slug, acme1, acme2 and so on, so tenants made within
    // one test do not collide. The address passed here is what the walk later sees as
    // live_endpoint.
    tenant_ =
        backuptest::RunningTenant(*pool_, "acme" + std::to_string(++serial_), "10.9.0.1:9000");
    // Has to follow the increment above so that slug_ names the tenant just created.
    slug_ = "acme" + std::to_string(serial_);
    dialer_ = std::make_shared<OneSession>();
    // These answers carry a drill through to the walk. The trailing space in "curl " matters: it
    // matches the request itself but not the commands that install or remove restore.curl, where
    // no space follows the name.
    dialer_->rules = {
        {"cat ",
         fmt::format(R"({{"image_ref":"forge.test/ops/vyrd:stable","digest":"{}"}})", kDigest)},
        {"curl ", CurlOut(Report().dump(), 200)},
    };
    walker_ = std::make_shared<FakeWalker>();
  }

  // Builds a drill from the current fixture state. The dialer and walker pointers are copied here,
  // so replacing either member afterwards has no effect on a drill already made. The callbacks
  // capture this and read fail_install_ and health_error_ when they run.
  NodeDrill Make(bool with_walker = true) {
    backup::instances::Restorer::Settings rs;
    // Only the artifact root is set. With no resolver configured, a pin whose digest is not under
    // that root ends in an error, which the "pinned release gone" case relies on.
    rs.artifacts.root = store_.string();
    return NodeDrill(
        {.db = pool_,
         .dialer = dialer_,
         .releases = std::make_shared<backup::instances::Restorer>(rs),
         .live_key = [](const std::string&) { return std::string(kLiveKey); },
         .restic_env = {"RESTIC_REPOSITORY=/repo", "RESTIC_PASSWORD=it's"},
         .walker = with_walker ? walker_ : nullptr,
         .mcp_url = "http://mcp.test/mcp",
         .log = [this](std::string_view l) { logs_.emplace_back(l); },
         .install = [this](const Context&, ssh::Runner& s, const std::string& path,
                           const std::string& body, const std::string& mode) -> Status {
           // The body is kept by path so tests can check contents, while the command below puts
           // the install in its place among the other commands. Both happen even when the install
           // is about to fail.
           files_[path] = body;
           (void)s.Run(Context::Background(), "install " + mode + " " + path);
           if (path == fail_install_) return Fail("disk full");
           return {};
         },
         .health = [this](const Context&, const std::string& url) -> Status {
           // Kept so the ordered test can check which address and path the drill probes.
           health_url_ = url;
           if (!health_error_.empty()) return Fail(health_error_);
           return {};
         }});
  }

  // Address, SshUser and SshPort are what the drill dials. WgIp differs from Address so that a
  // test can tell which of them the restored daemon listens on.
  db::Node Node() const {
    db::Node n;
    n.Name = "scratch-1";
    n.Address = "127.0.0.1";
    n.SshUser = "root";
    n.SshPort = 2222;
    n.WgIp = "10.7.0.3";
    return n;
  }

  // The default reference is in upper case while the ordered test expects "restic restore
  // abcdef0123", so it also covers the lowering of the id.
  Candidate Cand(std::string snapshot = "ABCDEF0123") const {
    Candidate c;
    c.TenantID = tenant_;
    c.Slug = slug_;
    c.BackupID = "00000000-0000-4000-8000-000000000001";
    c.SnapshotRef = std::move(snapshot);
    return c;
  }

  std::vector<std::string> Ran() const {
    // The log is null until a dial has succeeded, which reads here as no commands.
    return dialer_->ran ? *dialer_->ran : std::vector<std::string>{};
  }

  // The node was cleared after the work and the session closed last.
  void ExpectClearedAndClosed() const {
    const auto ran = Ran();
    // The drill uses one name for both the database and its role, hence the repeated argument.
    const auto teardown = TeardownCommands("vyr_t_" + slug_, "vyr_t_" + slug_);
    // Fatal, because the iterator arithmetic below would step before the start of a shorter log.
    ASSERT_GE(ran.size(), teardown.size() + 1);
    // Takes the commands just before the final "closed". With the 8 teardown commands, that is the
    // last 9 entries without the very last one.
    std::vector<std::string> tail(ran.end() - static_cast<long>(teardown.size()) - 1,
                                  ran.end() - 1);
    EXPECT_EQ(tail, teardown);
    EXPECT_EQ(ran.back(), "closed");
  }

  steerd::testing::TempDir store_dir_;
  // Initialised from store_dir_, so it must stay declared after it.
  std::filesystem::path store_ = store_dir_.path();
  // Static because gtest builds a new fixture object for each test. The count therefore runs on
  // through the whole process and slugs stay distinct.
  static inline int serial_ = 0;
  std::string tenant_, slug_;
  std::shared_ptr<OneSession> dialer_;
  std::shared_ptr<FakeWalker> walker_;
  std::map<std::string, std::string> files_;
  std::string fail_install_, health_error_, health_url_;
  std::vector<std::string> logs_;
};

// Checks the text builders without a node. The teardown part uses a role with a quote in it to
// show both layers of escaping.
TEST(ScratchDrillNames, AddressesPathsAndQuoting) {
  // Surrounding blanks are trimmed, and the IPv6 case must be bracketed or its colons would run
  // into the port.
  EXPECT_EQ(DrillListenAddress(" 10.7.0.3 "), "10.7.0.3:8090");
  EXPECT_EQ(DrillListenAddress("fd00::7"), "[fd00::7]:8090");
  // An empty root falls back to /srv/tenants, and repeated leading slashes collapse, so both
  // results sit below the drill directory.
  EXPECT_EQ(DrillSpoolDir("", "acme"), "/srv/vyr/drill/srv/tenants/.spool/acme");
  EXPECT_EQ(DrillSpoolDir("//data/t", "acme"), "/srv/vyr/drill/data/t/.spool/acme");
  EXPECT_EQ(dbx::QuoteIdentifier(R"(a"b)"), R"("a""b")");
  EXPECT_EQ(PgLiteral("it's"), "'it''s'");
  // Order matters: the database goes before the role that owns it, and the parameter grant is
  // revoked before DROP ROLE, since PostgreSQL refuses to drop a role that still holds privileges.
  // The role check lets the block pass where no role exists. As for quoting, o'r becomes the SQL
  // literal 'o''r', and then each single quote becomes '\'' for the shell.
  EXPECT_THAT(TeardownCommands("db", "o'r"),
              ElementsAre("systemctl stop vyr-drill.service",
                          "systemctl reset-failed vyr-drill.service 2>/dev/null || true",
                          "systemctl start vyr-drill-purge.service",
                          "psql -U postgres -v ON_ERROR_STOP=1 -q -c 'DROP DATABASE IF EXISTS "
                          "\"db\" WITH (FORCE)'",
                          "psql -U postgres -v ON_ERROR_STOP=1 -q -c 'DO $$ BEGIN IF EXISTS "
                          "(SELECT 1 FROM pg_roles WHERE rolname = '\\''o'\\'''\\''r'\\'') THEN "
                          "REVOKE SET ON PARAMETER session_replication_role FROM \"o'\\''r\"; END "
                          "IF; END $$'",
                          "psql -U postgres -v ON_ERROR_STOP=1 -q -c 'DROP ROLE IF EXISTS "
                          "\"o'\\''r\"'",
                          "rm -rf '/srv/vyr/drill'",
                          "rm -f '/var/lib/vyr/private/credentials/vyr-drill.env' "
                          "'/var/lib/vyr/private/credentials/vyr-drill.ini'"));
}

// The status is the last line once trailing newlines are dropped, and the body is all that comes
// before it, inner newlines included. "line one\nline two\n409" gives 409 with a two-line body,
// while "2x0" is no number and is refused.
TEST(ScratchDrillNames, CurlStatusLine) {
  struct Case {
    std::string out;
    int status;  // 0: refused
    std::string body;
  } cases[] = {
      {"{\"a\":1}\n200\n", 200, "{\"a\":1}"},
      {"line one\nline two\n409", 409, "line one\nline two"},
      {"204", 204, ""},
      {"\n500\n\n", 500, ""},
      {"oops", 0, ""},
      {"body\n2x0", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = SplitStatus(c.out);
    if (c.status == 0) {
      ASSERT_FALSE(got);
      // The raw output is part of the message in escaped form, so newlines in it stay visible.
      EXPECT_EQ(got.error().Message(),
                fmt::format("the restore request produced no http status: {:?}", c.out));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

// Pins the full command sequence for a passing drill. The comparison is exact, so an added,
// dropped or moved command fails it, as would a journalctl call after a healthy start.
TEST_F(ScratchDrillTest, RunsEveryStepInOrderOnOneSession) {
  DrillOutcome out = Make().Run(ctx_, Node(), Cand());
  ASSERT_FALSE(out.error) << out.error->Message();
  ASSERT_TRUE(out.comparison);
  EXPECT_EQ(out.comparison->total, 5);
  EXPECT_THAT(dialer_->dialed, ElementsAre("root@127.0.0.1:2222"));

  const std::string db = "vyr_t_" + slug_;
  const std::string spool = "/srv/vyr/drill/srv/tenants/.spool/" + slug_;
  // The sequence opens with a full teardown, so whatever an earlier drill left on the node is gone
  // before the work starts. The same commands close it.
  std::vector<std::string> want = TeardownCommands(db, db);
  // The order carries dependencies: restic.env is sourced by the restore, the restore brings
  // release.json, the role must exist before the database it owns, and the unit starts after its
  // two credential files. The curl config is removed right after the request.
  const std::vector<std::string> work = {
      "install -d -m 755 '/srv/vyr/drill'",
      "install 0600 /srv/vyr/drill/restic.env",
      "sh -c 'set -a; . '\\''/srv/vyr/drill/restic.env'\\''; exec restic restore abcdef0123 "
      "--target '\\''/srv/vyr/drill'\\'''",
      "cat '" + spool + "/release.json'",
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -c 'CREATE ROLE \"{}\" LOGIN PASSWORD "
                  "'\\''{}'\\'''",
                  db, "PASSWORD"),
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -c 'GRANT SET ON PARAMETER "
                  "session_replication_role TO \"{}\"'",
                  db),
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -c 'CREATE DATABASE \"{0}\" OWNER "
                  "\"{0}\"'",
                  db),
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -d '{}' -c 'CREATE EXTENSION IF NOT "
                  "EXISTS \"vector\"'",
                  db),
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -d '{}' -c 'CREATE EXTENSION IF NOT "
                  "EXISTS \"pg_trgm\"'",
                  db),
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -d '{}' -c 'CREATE EXTENSION IF NOT "
                  "EXISTS \"btree_gist\"'",
                  db),
      fmt::format("psql -U postgres -v ON_ERROR_STOP=1 -q -d '{}' -c 'CREATE EXTENSION IF NOT "
                  "EXISTS \"unaccent\"'",
                  db),
      "upload /srv/vyr/drill/release/bin",
      "upload /srv/vyr/drill/release/bin/vyrd",
      "install 0600 /var/lib/vyr/private/credentials/vyr-drill.env",
      "install 0600 /var/lib/vyr/private/credentials/vyr-drill.ini",
      "systemctl start vyr-drill.service",
      "install 0600 /srv/vyr/drill/restore.curl",
      "curl --silent --show-error --config '/srv/vyr/drill/restore.curl' --max-time 3600 "
      "--request POST --header 'Content-Type: application/zip' --upload-file '" +
          spool +
          "/backup.zip' --write-out '\\n%{http_code}' 'http://10.7.0.3:8090/v1/admin/restore'",
      "rm -f '/srv/vyr/drill/restore.curl'",
  };
  want.insert(want.end(), work.begin(), work.end());
  const auto teardown = TeardownCommands(db, db);
  want.insert(want.end(), teardown.begin(), teardown.end());
  want.push_back("closed");
  auto ran = Ran();
  // The password is random; it is the one the unit's connection URL holds.
  const std::string env = files_["/var/lib/vyr/private/credentials/vyr-drill.env"];
  // Moves from the start of the match past the prefix, the user name and the colon. For
  // vyr_t_acme1 that is 19 + 11 + 1 = 31 characters, after which the 32 hex digits of the password
  // begin.
  const size_t at = env.find("VYR_DB=\"postgres://" + db + ":") +
                    std::string("VYR_DB=\"postgres://").size() + db.size() + 1;
  const std::string password = env.substr(at, 32);
  EXPECT_THAT(password, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Swaps the random password for the fixed word used in the wanted list. If the role were created
  // with a password other than the one in the URL, nothing would be replaced and the comparison
  // would fail.
  for (auto& r : ran) {
    if (auto p = r.find(password); p != std::string::npos)
      r.replace(p, password.size(), "PASSWORD");
  }
  EXPECT_THAT(ran, ElementsAreArray(want));
  EXPECT_EQ(health_url_, "http://10.7.0.3:8090/healthz");
  EXPECT_THAT(logs_,
              ::testing::Contains(fmt::format(
                  "drill: {} restores into vyrd@{}, the release its backup pins", slug_, kDigest)));

  // The unit's files: the connection, its own signing key, the program and
  // its arguments; the INI with the tenant's auth mode and the MCP address.
  EXPECT_THAT(env, HasSubstr("VYR_DB_DIRECT=\"postgres://" + db + ":" + password +
                             "@127.0.0.1:5432/" + db + "?sslmode=disable\"\n"));
  EXPECT_THAT(env, HasSubstr("WORKLOAD_EXE=\"/srv/vyr/drill/release/bin/vyrd\"\n"));
  EXPECT_THAT(env, HasSubstr("WORKLOAD_ARGS=\"-listen 10.7.0.3:8090 -metrics-listen "
                             "127.0.0.1:8091 --config "
                             "/run/credentials/vyr-drill.service/config.ini\"\n"));
  const std::string ini = files_["/var/lib/vyr/private/credentials/vyr-drill.ini"];
  // The tenant's auth mode, which reaches the INI from the live tenant's data rather than from the
  // drill's settings.
  EXPECT_THAT(ini, HasSubstr("broker"));
  EXPECT_THAT(ini, HasSubstr("/var/lib/vyr-drill/blobs"));
  EXPECT_THAT(ini, HasSubstr("http://mcp.test/mcp"));
  // The value contains a single quote, and the file is sourced by a shell. Inside double quotes
  // that character is literal.
  EXPECT_THAT(files_["/srv/vyr/drill/restic.env"], HasSubstr("RESTIC_PASSWORD=\"it's\""));
}

TEST_F(ScratchDrillTest, TheRestoredDaemonSignsWithAKeyOfItsOwn) {
  DrillOutcome out = Make().Run(ctx_, Node(), Cand());
  ASSERT_FALSE(out.error) << out.error->Message();
  const std::string env = files_["/var/lib/vyr/private/credentials/vyr-drill.env"];
  const size_t at = env.find("VYR_ACCESS_SIGNING_KEY=\"");
  ASSERT_NE(at, std::string::npos);
  // 24 is the length of VYR_ACCESS_SIGNING_KEY=" including the opening quote, and the key is 64
  // hex digits.
  const std::string key = env.substr(at + 24, 64);
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(key, kLiveKey);

  // The walk gets each side's key; the restore request's bearer is signed
  // with the restored daemon's.
  const WalkContext& wc = walker_->seen;
  EXPECT_EQ(wc.live_key, kLiveKey);
  EXPECT_EQ(wc.scratch_key, key);
  EXPECT_EQ(wc.live_endpoint, "10.9.0.1:9000");
  EXPECT_EQ(wc.scratch_endpoint, "10.7.0.3:8090");
  // Comes from auditMaxSeq in the restore report's manifest, as the next value comes from its
  // createdAt.
  EXPECT_EQ(wc.audit_max_seq, 42);
  // 03:04:05.250 at +01:00 is 02:04:05.250 UTC. Ignoring the offset would give a value 3,600,000
  // higher, and dropping the fraction would lose the final 250.
  EXPECT_EQ(wc.dump_time_ms, 1767319445250);
  const std::string curl = files_["/srv/vyr/drill/restore.curl"];
  ASSERT_TRUE(curl.starts_with("header = \"Authorization: Bearer ")) << curl;
  // The prefix checked above is 32 characters long, and the 2 taken off the end are the closing
  // quote and the newline.
  const std::string token = curl.substr(32, curl.size() - 32 - 2);
  // The signature follows the last dot and covers everything before it, so the split has to be
  // made from the right.
  const size_t dot = token.rfind('.');
  auto mac = crypto::Base64UrlDecode(token.substr(dot + 1));
  ASSERT_TRUE(mac);
  // The key is decoded from hex first: the MAC is taken with the 32 raw bytes, not with their
  // 64-character text.
  EXPECT_EQ(*mac, crypto::HmacSha256(*crypto::HexDecode(key), token.substr(0, dot)));
}

// Breaks one step per case and checks the message, whether the walk ran, and that the node was
// cleared. A few cases expect no error and mark the limits of a rule.
TEST_F(ScratchDrillTest, EveryFailureEndsTheDrillAndClearsTheNode) {
  using Rule = ScriptedSession::Rule;
  nlohmann::json seven = Report();
  // Seven entries against a message that lists five: the count gives the full number while the
  // list is cut short.
  seven["mismatches"] = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
  nlohmann::json blobs_only = Report();
  // The manifest still lists db.dump, so loading just the blobs is an error here. In no_dump the
  // manifest lists blobs alone, and the same payload is accepted.
  blobs_only["payload"] = "blobs";
  nlohmann::json no_dump = Report();
  no_dump["payload"] = "blobs";
  no_dump["manifest"]["payloads"] = {"blobs"};
  nlohmann::json bad_time = Report();
  bad_time["manifest"]["createdAt"] = " yesterday";
  // The image reference is a single blank, which must count as missing.
  const std::string pin_without_image = R"({"image_ref":" ","digest":"00"})";
  const std::string pin_elsewhere =
      R"({"image_ref":"forge.test/ops/vyrd:stable","digest":")" + std::string(64, 'c') + "\"}";
  // The rows are filled by position, so a new field has to go at the end or every row shifts. A
  // row without rules, such as "snapshot ref", breaks the drill through its other fields.
  struct Case {
    std::string name;
    std::vector<Rule> rules;  // ahead of the defaults
    std::string snapshot = "abcdef";
    std::string fail_install, health_error;
    std::string want;  // the error; empty: none
    bool walked = false;
    bool with_walker = true;
  } cases[] = {
      {"first teardown",
       {{"systemctl stop", "unit busy", 1, true}},
       "abcdef",
       "",
       "",
       "drill cleanup: systemctl stop vyr-drill.service: remote command exit 1: unit busy"},
      {"snapshot ref", {}, "latest", "", "", "snapshot ref \"latest\" is not a restic snapshot id"},
      {"restic env",
       {},
       "abcdef",
       "/srv/vyr/drill/restic.env",
       "",
       "install /srv/vyr/drill/restic.env: disk full"},
      {"restic",
       {{"restic restore", "no such snapshot", 1}},
       "abcdef",
       "",
       "",
       "restic restore: remote command exit 1: no such snapshot"},
      {"pin unreadable", {{"cat ", "gone", 1}}, "abcdef", "", "", "read restored release pin"},
      {"pin without image",
       {{"cat ", pin_without_image}},
       "abcdef",
       "",
       "",
       "backup manifest pins no release"},
      {"pinned release gone",
       {{"cat ", pin_elsewhere}},
       "abcdef",
       "",
       "",
       "is not cached and no resolver is configured"},
      {"role",
       {{"CREATE ROLE", "exists", 1}},
       "abcdef",
       "",
       "",
       "create drill database vyr_t_SLUG: remote command exit 1: exists"},
      {"extension",
       {{"pg_trgm", "missing", 1}},
       "abcdef",
       "",
       "",
       "create extension pg_trgm: remote command exit 1: missing"},
      {"credential",
       {},
       "abcdef",
       "/var/lib/vyr/private/credentials/vyr-drill.ini",
       "",
       "install /var/lib/vyr/private/credentials/vyr-drill.ini: disk full"},
      {"unit",
       {{"systemctl start vyr-drill.service", "failed", 1}},
       "abcdef",
       "",
       "",
       "start vyr-drill.service: remote command exit 1: failed"},
      {"health with journal",
       {{"journalctl", "panic: no db\nexit 2\n"}},
       "abcdef",
       "",
       "down",
       "drilled workload never became healthy: down; journal: panic: no db\nexit 2"},
      {"health without journal",
       {{"journalctl", "", 1}},
       "abcdef",
       "",
       "down",
       "drilled workload never became healthy: down"},
      {"restore refused",
       {{"curl ", CurlOut(R"({"detail":"archive too new"})", 409)}},
       "abcdef",
       "",
       "",
       "restore refused with 409: archive too new"},
      {"refused without detail",
       {{"curl ", "500\n"}},
       "abcdef",
       "",
       "",
       "restore refused with 500: no problem detail"},
      {"empty report", {{"curl ", "200"}}, "abcdef", "", "", "parse restore report: "},
      {"report of another shape",
       {{"curl ", CurlOut(R"({"payload":"db.dump","manifest":{"auditMaxSeq":"7"}})", 200)}},
       "abcdef",
       "",
       "",
       "parse restore report: manifest: key \"auditMaxSeq\" is not a whole number"},
      {"curl failed",
       {{"curl ", "connection refused", 7}},
       "abcdef",
       "",
       "",
       "post archive to 10.7.0.3:8090: remote command exit 7: connection refused"},
      {"seven mismatches",
       {{"curl ", CurlOut(seven.dump(), 200)}},
       "abcdef",
       "",
       "",
       "restore reported 7 mismatches: m1; m2; m3; m4; m5"},
      {"payload",
       {{"curl ", CurlOut(blobs_only.dump(), 200)}},
       "abcdef",
       "",
       "",
       "archive carries db.dump but the restore loaded blobs"},
      {"no dump in archive", {{"curl ", CurlOut(no_dump.dump(), 200)}}, "abcdef", "", "", "", true},
      {"created at",
       {{"curl ", CurlOut(bad_time.dump(), 200)}},
       "abcdef",
       "",
       "",
       "restore report carries an unreadable createdAt \" yesterday\""},
      {"without walker", {}, "abcdef", "", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the rules are read and changed below, because it replaces the dialer, the
    // walker and the tenant.
    Reset();
    auto defaults = dialer_->rules;
    dialer_->rules = c.rules;
    // The defaults follow the case's rules. As the first match wins, a case overrides the answers
    // it names and the rest of the script still works.
    dialer_->rules.insert(dialer_->rules.end(), defaults.begin(), defaults.end());
    fail_install_ = c.fail_install;
    health_error_ = c.health_error;
    walker_->seen = {};
    DrillOutcome out = Make(c.with_walker).Run(ctx_, Node(), Cand(c.snapshot));
    std::string want = c.want;
    // The slug changes with each Reset and is unknown when the table is built, so the word SLUG in
    // a wanted message is filled in here.
    if (auto p = want.find("SLUG"); p != std::string::npos) want.replace(p, 4, slug_);
    if (want.empty()) {
      EXPECT_FALSE(out.error) << out.error->Message();
    } else {
      ASSERT_TRUE(out.error);
      // These messages go on with text the table does not spell out, such as a parser's own
      // wording or a digest, so a substring is enough. Other cases must match in full.
      if (c.want.ends_with(": ") || c.name.starts_with("pin"))
        EXPECT_THAT(out.error->Message(), HasSubstr(want));
      else
        EXPECT_EQ(out.error->Message(), want);
    }
    // A comparison exists exactly when the walk ran. Without a walker the drill still succeeds,
    // but with no comparison.
    EXPECT_EQ(out.comparison.has_value(), c.walked);
    EXPECT_EQ(!walker_->seen.slug.empty(), c.walked);
    // Holds for "first teardown" too: its rule is spent by the opening teardown, so the closing
    // one runs through.
    ExpectClearedAndClosed();
    const auto ran = Ran();
    // restic never sees a reference that is not a snapshot id, and the
    // bearer never outlives the request.
    if (c.name == "snapshot ref") {
      for (const auto& r : ran) EXPECT_THAT(r, ::testing::Not(HasSubstr("restic restore")));
    }
    // Counts a request that failed as posted, since the bearer was on the node by then. The config
    // must be removed in that case as well, and no removal is expected where nothing was posted.
    const bool posted =
        std::any_of(ran.begin(), ran.end(), [](auto& r) { return r.starts_with("curl "); });
    const bool removed =
        std::find(ran.begin(), ran.end(), "rm -f '/srv/vyr/drill/restore.curl'") != ran.end();
    EXPECT_EQ(posted, removed);
  }
}

// Feeds finished comparisons to the drill. Unexplained differences fail it, and so does a walk
// where everything was equal but no endpoint answered 200 on both sides: 4 of 4 equal with 0
// served proves nothing.
TEST_F(ScratchDrillTest, TheWalksVerdictDecidesTheOutcome) {
  struct Case {
    std::string name;
    Comparison result;
    std::string walk_error;
    std::string want;
  } cases[] = {
      {"green", {.total = 3, .equal = 2, .discounted = 1, .served = 2}, "", ""},
      {"unexplained",
       {.total = 5,
        .equal = 3,
        .discounted = 1,
        .served = 3,
        .unexplained = {"GET /v1/a", "GET /v1/b"}},
       "",
       "walk not clean (3/5 equal, 1 discounted): GET /v1/a; GET /v1/b"},
      {"equal refusals",
       {.total = 4, .equal = 4, .served = 0},
       "",
       "walk proves nothing (4/4 equal, 0 discounted, 0 served by both): no endpoint answered "
       "200 on both sides"},
      {"walk failed", {}, "no active employee to walk as", "walk: no active employee to walk as"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    walker_->result = c.result;
    walker_->error = c.walk_error;
    DrillOutcome out = Make().Run(ctx_, Node(), Cand());
    // A failing verdict still hands back the comparison, so the caller can see the figures. It is
    // absent when the walk itself returned an error.
    EXPECT_EQ(out.comparison.has_value(), c.walk_error.empty());
    if (c.want.empty()) {
      EXPECT_FALSE(out.error) << out.error->Message();
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->Message(), c.want);
    }
  }
}

// The blocks share one fixture without a Reset between them, so changes made in one carry into the
// next unless undone.
TEST_F(ScratchDrillTest, FailuresBeforeTheNodeIsReached) {
  {
    SCOPED_TRACE("dial");
    dialer_->error = "connection refused";
    DrillOutcome out = Make().Run(ctx_, Node(), Cand());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Message(), "dial scratch node scratch-1: connection refused");
    // Undone so that the dials in the following blocks succeed.
    dialer_->error.clear();
  }
  {
    SCOPED_TRACE("no live revision");
    // Changes the tenant's row directly, leaving the workload in place but without a revision for
    // the walk to compare against.
    ASSERT_TRUE(pool_->ExecContext(ctx_,
                                   "UPDATE managed_workload SET active_revision_id = NULL "
                                   "WHERE tenant_id = $1",
                                   dbx::Args(tenant_)));
    DrillOutcome out = Make().Run(ctx_, Node(), Cand());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Message(), "live workload has no active revision to walk against");
    // The session was already open when this error arose, so the clearing and closing still have
    // to happen.
    ExpectClearedAndClosed();
  }
  {
    SCOPED_TRACE("the final teardown fails: logged, the outcome stands");
    walker_ = std::make_shared<FakeWalker>();
    // Placed in front and without once, so it fails the removal in both the opening and the
    // closing teardown.
    dialer_->rules.insert(dialer_->rules.begin(), {"rm -rf", "busy", 1});
    DrillOutcome out = Make(false).Run(ctx_, Node(), Cand());
    ASSERT_TRUE(out.error);  // the first teardown meets it too
    // The outcome keeps the first failure, and the closing teardown's own error appears in the log
    // with the node's name.
    EXPECT_THAT(logs_,
                ::testing::Contains(HasSubstr("drill: teardown on scratch-1: drill cleanup: "
                                              "rm -rf '/srv/vyr/drill': remote command exit 1")));
  }
}

}  // namespace
}  // namespace steerd::backup::drill
