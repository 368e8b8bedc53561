// The edge supervisor against a scripted systemd manager.

#include "edge/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "edge/blocks.h"
#include "edge/files.h"
#include "runtime/systemd/envfile.h"
#include "support/edge/test_dir.h"

namespace steerd::edge {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Plays the systemd manager from fields the test sets: it answers listings and states from them
// and writes down each command without running it. A start does not add to the listing, so a test
// that wants a later pass to find the unit must set it there itself.
class ScriptedUnits : public UnitManager {
 public:
  Result<std::vector<ListedUnit>> List(const Context&, const std::string& pattern) override {
    // The pattern is recorded but not applied; the test's list comes back whole.
    patterns.push_back(pattern);
    return listed;
  }
  Result<std::optional<std::string>> ActiveState(const Context&, const std::string&) override {
    ++shows;
    // Needs at least one state in the queue, as front() on an empty deque is undefined.
    std::optional<std::string> s = states.front();
    // The last state stays in place and answers all further queries, so a wait may poll as often
    // as it likes.
    if (states.size() > 1) states.pop_front();
    return s;
  }
  Status Run(const Context&, const std::string& program,
             const std::vector<std::string>& args) override {
    // Arguments are joined by single blanks without quoting. The line is good for comparing, but
    // the argument borders are lost.
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    // Recorded before the failure check, so a failing command shows up in the list too.
    runs.push_back(line);
    for (const auto& f : failing) {
      // Matches by prefix: "systemctl --user stop" fails the stop of each unit, while a longer
      // text with the unit name fails just that one.
      if (line.starts_with(f)) return Fail("exit status 1");
    }
    return {};
  }
  // Every call line except the start's own.
  std::vector<std::string> Stops() const {
    std::vector<std::string> out;
    for (const auto& r : runs) {
      // This takes in the reset-failed calls as well as the stops, so one stopped unit gives two
      // lines.
      if (r.starts_with("systemctl")) out.push_back(r);
    }
    return out;
  }
  // Points into the recorded list, so the next command or a clear() leaves it dangling. Copy the
  // string if it must last longer. Null when nothing was started.
  const std::string* Start() const {
    for (const auto& r : runs) {
      if (r.starts_with("systemd-run")) return &r;
    }
    return nullptr;
  }

  // Entries are given as unit name, state, service and fingerprint.
  std::vector<ListedUnit> listed;
  // By default the first query already says active, which ends the wait after a start at once. An
  // entry without a value is a unit the manager does not know.
  std::deque<std::optional<std::string>> states{std::string("active")};
  std::vector<std::string> failing;
  std::vector<std::string> runs;
  std::vector<std::string> patterns;
  // Counts state queries, which shows whether a wait went on polling.
  int shows = 0;
};

// Supervisors made from Options() within one test share the scripted manager, the log and the
// directory, so a second supervisor acts like a restarted daemon that finds the files of the
// first.
class SupervisorTest : public ::testing::Test {
 protected:
  // The returned logger refers to this fixture, so the options must not outlive it.
  CaddySupervisorOptions Options(std::string scope = "user") {
    CaddySupervisorOptions o;
    o.Units = units_;
    o.Scope = std::move(scope);
    // The blanks around the path are there on purpose: expectations are built from the bare Dir(),
    // so they hold only if the supervisor trims it.
    o.Dir = " " + (dir_ / "caddy").string() + " ";
    o.Logger = [this](std::string_view l) { log_.emplace_back(l); };
    // With a poll each 10 ms, a wait that fails ends after 200 ms and about 20 queries at most.
    o.StartTimeout = std::chrono::milliseconds(200);
    o.Poll = std::chrono::milliseconds(10);
    return o;
  }
  std::string Dir() const { return (dir_ / "caddy").string(); }

  // Must stay declared above dir_, which is initialised from it; members are built in order of
  // declaration.
  testing::TestDir test_dir_{"supervisor"};
  const fs::path dir_ = test_dir_.path();
  std::shared_ptr<ScriptedUnits> units_ = std::make_shared<ScriptedUnits>();
  std::vector<std::string> log_;
};

TEST_F(SupervisorTest, StartsOneFingerprintedUnitOnASeededDirectory) {
  CaddySupervisor sup(Options());
  ASSERT_TRUE(sup.Ensure(Context::Background()));

  // The seed: the bootstrap document, readable by the platform's group only.
  auto seeded = ReadWhole(Dir() + "/caddy.json");
  ASSERT_TRUE(seeded);
  // The seed depends only on the admin socket and the storage directory, so it holds no routes
  // yet.
  EXPECT_EQ(*seeded, CaddyBootstrap(Dir() + "/admin.sock", Dir()));
  struct stat st {};
  ASSERT_EQ(::stat((Dir() + "/caddy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The pattern covers more than the caddy units, which is how a foreign unit under the same
  // prefix gets found and stopped. One pass lists once.
  EXPECT_THAT(units_->patterns, ElementsAre("vyr-edge-*.service"));
  ASSERT_NE(units_->Start(), nullptr);
  const std::string& start = *units_->Start();
  std::smatch m;
  // Three groups are captured: the unit name, the JSON in the description, and everything from
  // Type=notify to the end of the command.
  ASSERT_TRUE(std::regex_match(
      start, m,
      std::regex("systemd-run --user --collect --unit=(vyr-edge-caddy-r-[0-9a-f]{12}\\.service) "
                 "--description=vyr-workload (\\{.*\\}) (--property=Type=notify .*)")))
      << start;
  const std::string unit = m[1];
  auto meta = nlohmann::json::parse(m[2].str());
  EXPECT_EQ(meta["kind"], "edge");
  EXPECT_EQ(meta["service"], "caddy");
  // The description carries the fingerprint, so what configuration a unit was started with can be
  // read from the unit itself.
  EXPECT_EQ(meta["runtime"], sup.Fingerprint());
  EXPECT_EQ(meta["port"], 0);
  EXPECT_EQ(meta["tenant"], "");
  // The unit name is cut from the revision: the dashes go and the first 12 digits stay. A revision
  // beginning 0123abcd-4567 gives vyr-edge-caddy-r-0123abcd4567.service.
  std::string revision = meta["revision"];
  std::erase(revision, '-');
  EXPECT_EQ("vyr-edge-caddy-r-" + revision.substr(0, 12) + ".service", unit);
  // Compared word for word, order included, so a new property has to be added here as well.
  // ProtectSystem=strict makes the file system read-only for the unit; ReadWritePaths opens the
  // edge directory again, without which the edge could not store certificates or its
  // configuration.
  EXPECT_EQ(m[3].str(),
            "--property=Type=notify --property=Restart=always --property=RestartSec=2 "
            "--property=TimeoutStartSec=30 --property=KillMode=mixed "
            "--property=SyslogIdentifier=vyr-edge-caddy --setenv=XDG_DATA_HOME=" +
                Dir() + "/data --setenv=XDG_CONFIG_HOME=" + Dir() +
                "/config --property=ProtectHome=read-only --property=NoNewPrivileges=yes "
                "--property=PrivateTmp=yes --property=ProtectSystem=strict "
                "--property=ProtectProc=invisible --property=ProtectControlGroups=yes "
                "--property=ProtectKernelTunables=yes --property=ProtectKernelModules=yes "
                "--property=ProtectKernelLogs=yes --property=ProtectClock=yes "
                "--property=RestrictSUIDSGID=yes --property=RestrictRealtime=yes "
                "--property=LockPersonality=yes --property=ReadWritePaths=" +
                Dir() + " -- caddy run --config " + Dir() + "/caddy.json");
  EXPECT_THAT(log_, ElementsAre("reconcile: started edge caddy " + unit + " dir=" + Dir()));

  // A loaded document already in place is what the edge restarts on.
  std::ofstream(Dir() + "/caddy.json") << "{\"last\":\"loaded\"}";
  // The unit is now listed as active with the current fingerprint, so the pass must issue no
  // command. It must also leave the existing caddy.json alone, or a later restart would fall back
  // to the bootstrap document and drop the loaded routes.
  units_->listed = {{unit, "active", "caddy", sup.Fingerprint()}};
  units_->runs.clear();
  ASSERT_TRUE(sup.Ensure(Context::Background()));
  EXPECT_TRUE(units_->runs.empty());
  EXPECT_EQ(*ReadWhole(Dir() + "/caddy.json"), "{\"last\":\"loaded\"}");
}

TEST_F(SupervisorTest, KeepsTheFirstCurrentUnitAndStopsEveryOther) {
  CaddySupervisor sup(Options());
  const std::string fp = sup.Fingerprint();
  struct Case {
    std::string name;
    std::vector<ListedUnit> listed;
    // Units in the order they are stopped, which is the order of the listing.
    std::vector<std::string> stopped;
    bool starts;
  };
  // To be kept, a unit must be active, belong to the caddy service and carry the current
  // fingerprint. The second case breaks one of these per unit, so none is kept and a new one
  // starts. In the first case both units qualify and the earlier one wins.
  for (const Case& c : {
           Case{"a second current unit",
                {{"vyr-edge-caddy-r-1.service", "active", "caddy", fp},
                 {"vyr-edge-caddy-r-2.service", "active", "caddy", fp}},
                {"vyr-edge-caddy-r-2.service"},
                false},
           Case{"another fingerprint, a failed leftover and another service",
                {{"vyr-edge-caddy-r-1.service", "active", "caddy", "old"},
                 {"vyr-edge-caddy-r-2.service", "failed", "caddy", fp},
                 {"vyr-edge-other.service", "active", "other", fp}},
                {"vyr-edge-caddy-r-1.service", "vyr-edge-caddy-r-2.service",
                 "vyr-edge-other.service"},
                true},
       }) {
    SCOPED_TRACE(c.name);
    units_->runs.clear();
    units_->listed = c.listed;
    ASSERT_TRUE(sup.Ensure(Context::Background()));
    std::vector<std::string> want;
    for (const auto& u : c.stopped) {
      want.push_back("systemctl --user stop " + u);
      // Stopping does not clear a unit's failed state; reset-failed does, so that the leftover
      // vanishes from the manager.
      want.push_back("systemctl --user reset-failed " + u);
    }
    EXPECT_EQ(units_->Stops(), want);
    EXPECT_EQ(units_->Start() != nullptr, c.starts);
    // Stops come before the start.
    if (c.starts) {
      // For the second case this is the line after six systemctl calls, two for each of three
      // units.
      EXPECT_TRUE(units_->runs.back().starts_with("systemd-run "));
    }
  }
}

// An option that changes how the edge runs must change the fingerprint. Otherwise a pass after the
// change would take the old unit for current and keep it.
TEST_F(SupervisorTest, FingerprintFollowsProgramPathsAndScope) {
  // Only builds a supervisor and asks for its fingerprint; nothing is started.
  auto fp = [&](auto change) {
    auto o = Options();
    change(o);
    return CaddySupervisor(o).Fingerprint();
  };
  const std::string base = fp([](CaddySupervisorOptions&) {});
  // "caddy" is what the default start runs, so naming it, even with blanks around it, must not
  // replace a running edge.
  EXPECT_EQ(base, fp([](CaddySupervisorOptions& o) { o.Binary = " caddy "; }));
  EXPECT_THAT(base, ::testing::MatchesRegex("[0-9a-f]{64}"));
  for (auto change : std::vector<std::function<void(CaddySupervisorOptions&)>>{
           [](CaddySupervisorOptions& o) { o.Binary = "/usr/bin/caddy"; },
           [](CaddySupervisorOptions& o) { o.ConfigPath = "/elsewhere/caddy.json"; },
           [](CaddySupervisorOptions& o) { o.UnitPrefix = "stage"; },
           [](CaddySupervisorOptions& o) { o.Scope = "system"; },
           [&](CaddySupervisorOptions& o) { o.Dir = (dir_ / "other").string(); },
       }) {
    // Each change is compared with the base only, not with the other changes.
    EXPECT_NE(fp(change), base);
  }
}

TEST_F(SupervisorTest, DnsSettingsReachTheEdgeInAnEnvironmentFileOnly) {
  // The customer number has blanks to trim. The quote and the backslash have a meaning of their
  // own in an environment file, so they come back intact only if they are escaped when written.
  const NetcupCredentials dns{" 4711 ", "key\"with$quote", "pass word\\"};
  auto options = Options();
  options.Dns = dns;
  options.FingerprintKey = "fingerprint key";
  CaddySupervisor sup(options);
  ASSERT_TRUE(sup.Ensure(Context::Background()));

  // The secrets stay off the command line and out of the description.
  const std::string file = Dir() + "/credentials/caddy.env";
  EXPECT_EQ(sup.CredentialsFile(), file);
  ASSERT_NE(units_->Start(), nullptr);
  const std::string start = *units_->Start();
  EXPECT_THAT(start, HasSubstr(" --property=EnvironmentFile=" + file + " "));
  // The password is searched for without its trailing backslash, so an escaped or quoted form of
  // it would be found too. The start line includes the description, so this covers both places.
  for (const std::string secret : {"key\"with$quote", "pass word"}) {
    EXPECT_THAT(start, Not(HasSubstr(secret)));
  }

  // A file of the daemon's user only, which systemd reads back exactly.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((Dir() + "/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto entries = runtime::systemd::ReadEnvFile(file);
  ASSERT_TRUE(entries) << entries.error().Message();
  // The values come back unescaped and in this fixed order, with the customer number trimmed.
  EXPECT_THAT(*entries, ElementsAre("NETCUP_CUSTOMER_NUMBER=4711", "NETCUP_API_KEY=key\"with$quote",
                                    "NETCUP_API_PASSWORD=pass word\\"));

  // Changed settings are another fingerprint, so the running edge is
  // replaced; incomplete ones leave the fingerprint of an edge without any.
  auto fingerprint = [&](NetcupCredentials d) {
    auto o = Options();
    o.Dns = std::move(d);
    // The same key as above, so that the fingerprints compared below differ through the DNS
    // settings alone.
    o.FingerprintKey = "fingerprint key";
    return CaddySupervisor(o).Fingerprint();
  };
  const std::string none = CaddySupervisor(Options()).Fingerprint();
  // A second supervisor with equal settings agrees on the fingerprint; if it did not, each daemon
  // restart would replace the edge.
  EXPECT_EQ(fingerprint(dns), sup.Fingerprint());
  EXPECT_NE(fingerprint({"4711", "key\"with$quote", "other"}), sup.Fingerprint());
  EXPECT_NE(sup.Fingerprint(), none);
  // A blank password makes the whole set incomplete, which counts as having no DNS settings.
  EXPECT_EQ(fingerprint({"4711", "key", " "}), none);

  // Taken out of the configuration, the settings leave no file behind and
  // the edge starts without one.
  units_->runs.clear();
  // The running unit carries the fingerprint made with the credentials, so the supervisor without
  // them sees an outdated unit and starts a new one.
  units_->listed = {{"vyr-edge-caddy-r-1.service", "active", "caddy", sup.Fingerprint()}};
  auto without = Options();
  without.Dns = {"4711", "", ""};
  ASSERT_TRUE(CaddySupervisor(without).Ensure(Context::Background()));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_NE(units_->Start(), nullptr);
  EXPECT_THAT(*units_->Start(), Not(HasSubstr("--property=EnvironmentFile")));
}

// What happens to the file on disk between passes is set right by the next
// pass, even when the settings are unchanged: the file is an owner-only
// regular file of the daemon's user with one link, or it is written anew.
TEST_F(SupervisorTest, TheCredentialsFileIsSetRightWhenItsSettingsAreUnchanged) {
  auto options = Options();
  options.Dns = {"4711", "key", "password"};
  options.FingerprintKey = "fingerprint key";
  CaddySupervisor sup(options);
  ASSERT_TRUE(sup.Ensure(Context::Background()));
  const std::string file = sup.CredentialsFile();
  const std::string body = *ReadWhole(file);
  // Lies beside the edge directory on the same file system, as a hard link cannot cross to
  // another.
  const std::string elsewhere = (dir_ / "elsewhere.env").string();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string logged;  // what the pass says it set right
  };
  // The cases run in turn on one file, so each relies on the pass before it having put the file
  // right.
  const Case cases[] = {
      {"a wider mode", [&] { fs::permissions(file, fs::perms(0644)); }, "mode 0644 is not 0600"},
      {"a narrower mode", [&] { fs::permissions(file, fs::perms(0400)); }, "mode 0400 is not 0600"},
      {"a second link",
       [&] {
         // Removing a missing path is no error, but linking or copying onto an existing one is.
         // The next case has to clear away the link made here for the same reason.
         fs::remove(elsewhere);
         fs::create_hard_link(file, elsewhere);
       },
       "is not a regular file owned by uid"},
      {"a link to a copy",
       [&] {
         fs::remove(elsewhere);
         fs::copy_file(file, elsewhere);
         fs::remove(file);
         fs::create_symlink(elsewhere, file);
       },
       "is not a regular file owned by uid"},
      {"another owner",
       [&] {
         // Only root can give a file away. For other users this case changes nothing and expects
         // an empty log, like the last one.
         if (::getuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       },
       ::getuid() == 0 ? "is not a regular file owned by uid" : ""},
      {"nothing", [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    log_.clear();
    units_->runs.clear();
    // Listed as active and current, so a command in this pass could only come from the repair of
    // the file.
    units_->listed = {{"vyr-edge-caddy-r-1.service", "active", "caddy", sup.Fingerprint()}};
    ASSERT_TRUE(sup.Ensure(Context::Background()));
    struct stat st {};
    // lstat looks at the path itself; stat would follow a symbolic link and report the copy behind
    // it as a regular file.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Rewriting the file in place would keep the second link and leave the count at 2, so the
    // content has to go into a new file.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(*ReadWhole(file), body);
    if (c.logged.empty()) {
      // The message is built only when the check fails, so front() is not called on an empty log.
      EXPECT_TRUE(log_.empty()) << log_.front();
    } else {
      ASSERT_EQ(log_.size(), 1u);
      EXPECT_THAT(log_[0], ::testing::StartsWith("reconcile: wrote edge credentials " + file));
      EXPECT_THAT(log_[0], HasSubstr(c.logged));
    }
    // The settings are the same, so the running edge is kept.
    EXPECT_TRUE(units_->runs.empty());
  }
}

// System scope drops --user from both programs, and ProtectHome becomes yes instead of the
// read-only of user scope.
TEST_F(SupervisorTest, SystemScopeNeitherAddsUserNorKeepsHomeReadable) {
  CaddySupervisor sup(Options("system"));
  ASSERT_TRUE(sup.Ensure(Context::Background()));
  ASSERT_NE(units_->Start(), nullptr);
  EXPECT_THAT(*units_->Start(), ::testing::StartsWith("systemd-run --collect "));
  EXPECT_THAT(*units_->Start(), HasSubstr(" --property=ProtectHome=yes "));
  units_->runs.clear();
  units_->listed = {{"vyr-edge-caddy-r-1.service", "failed", "caddy", "x"}};
  ASSERT_TRUE(sup.Ensure(Context::Background()));
  EXPECT_EQ(units_->runs.front(), "systemctl stop vyr-edge-caddy-r-1.service");
}

TEST_F(SupervisorTest, AUnitThatDoesNotBecomeActiveIsStopped) {
  struct Case {
    // Answers to the state queries made after the start; the last one repeats until the time is
    // up.
    std::deque<std::optional<std::string>> states;
    bool stop_fails;
    std::string want;  // with UNIT for the unit name
  };
  for (const Case& c : {
           Case{{std::string("activating")},
                false,
                "edge caddy unit UNIT is activating, not active"},
           // A unit that fails during the wait is asked again until the time
           // is up; only a unit the manager does not know is "gone".
           Case{{std::string("failed"), std::string("activating"), std::string("failed")},
                false,
                "edge caddy unit UNIT is failed, not active"},
           Case{{std::nullopt},
                true,
                "edge caddy unit UNIT is gone, not active\nstop edge caddy UNIT: exit status 1"},
       }) {
    units_->runs.clear();
    units_->listed.clear();
    units_->states = c.states;
    units_->failing = c.stop_fails ? std::vector<std::string>{"systemctl --user stop"}
                                   : std::vector<std::string>{};
    units_->shows = 0;
    CaddySupervisor sup(Options());
    auto s = sup.Ensure(Context::Background());
    ASSERT_FALSE(s);
    std::smatch m;
    ASSERT_NE(units_->Start(), nullptr);
    ASSERT_TRUE(std::regex_search(*units_->Start(), m, std::regex("--unit=(\\S+)")));
    // The unit name is new with each start, so it is read from the recorded command and put into
    // the expected text.
    std::string want = std::regex_replace(c.want, std::regex("UNIT"), m[1].str());
    EXPECT_EQ(s.error().Message(), want);
    // More than three queries means that in the second case the wait went past all three scripted
    // states, so the first "failed" did not end it.
    EXPECT_GT(units_->shows, 3);
    // After a failed start the unit is stopped and reset. If the stop fails, the reset is left out
    // and the stop's error is added to the first on a line of its own.
    EXPECT_EQ(units_->runs.back(), c.stop_fails ? "systemctl --user stop " + m[1].str()
                                                : "systemctl --user reset-failed " + m[1].str());
  }
}

TEST_F(SupervisorTest, FailuresEndTheCallNamingTheUnit) {
  units_->listed = {{"vyr-edge-caddy-r-1.service", "failed", "caddy", "x"},
                    {"vyr-edge-caddy-r-2.service", "failed", "caddy", "x"}};
  units_->failing = {"systemctl --user stop vyr-edge-caddy-r-1.service"};
  CaddySupervisor sup(Options());
  auto s = sup.Ensure(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "stop edge caddy vyr-edge-caddy-r-1.service: exit status 1");
  // The failed stop is the only command: no reset, no stop of the second unit and no start, so a
  // new edge is not started beside one that may still run.
  EXPECT_EQ(units_->runs.size(), 1u);

  units_->listed.clear();
  // With nothing listed the pass goes straight to the start, whose own failure is reported under
  // the new unit's name.
  units_->failing = {"systemd-run"};
  s = sup.Ensure(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(),
              ::testing::MatchesRegex(
                  "start edge caddy vyr-edge-caddy-r-[0-9a-f]{12}\\.service: exit status 1"));

  // Without a directory there is nothing to supervise.
  auto off = Options();
  // A blank directory turns the supervisor off: Ensure then succeeds without a single command.
  off.Dir = " ";
  units_->runs.clear();
  CaddySupervisor none(off);
  EXPECT_FALSE(none.Enabled());
  ASSERT_TRUE(none.Ensure(Context::Background()));
  EXPECT_TRUE(units_->runs.empty());
}

}  // namespace
}  // namespace steerd::edge
