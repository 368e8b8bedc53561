// The workload runner against a scripted systemd: layout, templates, slots,
// ports and the failure paths the real manager will not produce on demand.

#include "runtime/runner.h"

#include <fnmatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>

#include "core/text.h"
#include "hostfiles/bundle.h"
#include "support/runtime/fake_commander.h"
#include "support/runtime/port_block.h"
#include "support/runtime/temp_dir.h"

using steerd::Context;
using steerd::Result;
using steerd::runtime::SystemdNodeRunner;
using steerd::runtime::systemd::Command;
using steerd::runtime::systemd::UnitMetadata;
using steerd::testing::ReadWholeFile;
using steerd::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// A systemd manager in memory: units with their states, answering
// list-units, show, start, stop and reset-failed as systemctl prints them.
class FakeSystemd {
 public:
  // A unit missing here is one systemd has forgotten: show still answers for it, as inactive and
  // dead, but list-units leaves it out. Stopping an unknown unit adds it as inactive.
  std::map<std::string, std::string> state;  // unit -> ActiveState
  // Units whose start fails. The failed start leaves them activating rather than stopped, so the
  // caller has to stop them before it may remove their files.
  std::set<std::string> fail_start;
  std::set<std::string> stubborn;  // stay active through stop
  bool fail_show = false;
  bool fail_list = false;
  // Runs before a start is answered, with the unit's name.
  std::function<void(const std::string& unit)> before_start;

  // The handler captures this, so the fake must stay where it was built and outlive the runners
  // that share its commander.
  std::shared_ptr<steerd::testing::FakeCommander> commander =
      std::make_shared<steerd::testing::FakeCommander>(
          [this](const Command& c) { return Answer(c); });

  std::vector<std::string> Verbs() {
    std::vector<std::string> out;
    for (const auto& c : commander->calls()) {
      auto args = c.args;
      if (!args.empty() && args[0] == "--user") args.erase(args.begin());
      std::string line = args.empty() ? c.path : args[0];
      if (line != "list-units" && line != "show" && args.size() > 1) line += " " + args.back();
      out.push_back(line);
    }
    return out;
  }

 private:
  // Plays systemctl for one call. A verb not handled below succeeds with empty output, which also
  // covers commands that are not systemctl, such as the seed run.
  Result<std::string> Answer(const Command& c) {
    auto args = c.args;
    if (!args.empty() && args[0] == "--user") args.erase(args.begin());
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "list-units") {
      if (fail_list) return steerd::Fail("systemctl list-units: bus unreachable");
      std::string out;
      for (const auto& [unit, st] : state) {
        // The glob is taken from the last argument, and fnmatch returns 0 on a match. Stopped
        // units are listed too as long as they are in the map, with their state in the third
        // column.
        if (fnmatch(args.back().c_str(), unit.c_str(), 0) == 0) {
          out += unit + " loaded " + st + " x description\n";
        }
      }
      return out;
    }
    if (verb == "show") {
      if (fail_show) return steerd::Fail("systemctl show: bus unreachable");
      std::string out;
      // Unit names begin at index 3, after the verb and two further arguments; a blank line
      // separates the blocks of two units.
      for (size_t i = 3; i < args.size(); i++) {
        // Looks the unit up with find because operator[] would add the unknown unit to the map,
        // and later list-units calls would then report it.
        auto it = state.find(args[i]);
        if (i > 3) out += "\n";
        // Only an active unit gets the substate running; activating and failed units are printed
        // as dead.
        out += "Id=" + args[i] +
               "\nDescription=x\nActiveState=" + (it == state.end() ? "inactive" : it->second) +
               "\nSubState=" + (it == state.end() || it->second != "active" ? "dead" : "running") +
               "\nNRestarts=0\n";
      }
      return out;
    }
    const std::string unit = args.size() > 1 ? args.back() : "";
    if (verb == "start") {
      // The hook runs before fail_start is read, so a test can decide the outcome of this very
      // start from inside it.
      if (before_start) before_start(unit);
      if (fail_start.count(unit)) {
        state[unit] = "activating";
        return steerd::Fail("systemctl start " + unit + ": job failed");
      }
      state[unit] = "active";
      return std::string();
    }
    if (verb == "stop") {
      // Stop reports success for a stubborn unit as well. Only a later show reveals that it still
      // runs, which is what the runner has to check.
      if (!stubborn.count(unit)) state[unit] = "inactive";
      return std::string();
    }
    // Neither verb changes the map, so a unit that is failed stays failed after reset-failed.
    return std::string();  // daemon-reload, reset-failed
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  // Points HOME into the temporary directory and clears the XDG variables, so that user scope
  // paths fall back to .local/state and .config under that home. This has to happen before a test
  // builds its runner.
  RunnerTest() {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Tenant t1 ("acme") on a release already in the store, pinned by digest.
  steerd::reconcile::TenantSpec StoredReleaseSpec() {
    // The release directory is named by the bare digest, the same text that follows the @ in
    // DesiredImage. Its bin directory stays empty, which is enough because the fake commander
    // executes nothing.
    const std::string digest(64, 'd');
    fs::create_directories(dir_ / ("releases/" + digest + "/bin"));
    auto spec = steerd::reconcile::TenantSpec{.TenantID = "t1", .Slug = "acme"};
    spec.DesiredImage = "ops/vyrd:stable@" + digest;
    spec.AppDSN = "postgres://x";
    return spec;
  }

  // Settings with the release store, metadata, units, sysctl files and metrics targets under the
  // temporary directory. The port range is inclusive: low_ to low_ + 19 makes 20 ports, enough for
  // ten generations with a listen and a metrics port each.
  SystemdNodeRunner::Settings Base(std::string scope = "user") {
    SystemdNodeRunner::Settings s;
    s.Commander = systemd_.commander;
    s.Scope = std::move(scope);
    s.Store.root = dir_ / "releases";
    s.StateRoot = dir_ / "workloads";
    s.SystemUnitDir = dir_ / "units";
    s.ProcSysFs = dir_ / "proc";
    s.MetricsTargetsPath = dir_ / "targets/workloads.json";
    s.PortRangeLow = low_;
    s.PortRangeHigh = low_ + 19;
    return s;
  }

  // A unit the host already runs, with its metadata file.
  void Existing(SystemdNodeRunner& r, const std::string& unit, const std::string& st,
                UnitMetadata meta) {
    // Sets the manager's state and all three instance files, so the unit looks fully launched. Use
    // it with a user scope runner: in system scope the credentials directory is an absolute path
    // under /var/lib, outside the temporary directory.
    systemd_.state[unit] = st;
    fs::create_directories(dir_ / "workloads");
    std::ofstream(r.MetaPath(unit)) << meta.Json();
    fs::create_directories(r.CredentialsDir());
    std::ofstream(r.EnvPath(unit)) << "VYR_DB=\"x\"\n";
    std::ofstream(r.IniPath(unit)) << "";
  }

  static UnitMetadata Meta(std::string tenant, std::string slug, int port,
                           std::string revision = "r1", std::string digest = "") {
    UnitMetadata m;
    m.tenant_id = std::move(tenant);
    m.slug = std::move(slug);
    m.kind = "tenant";
    m.revision = std::move(revision);
    m.digest = std::move(digest);
    m.port = port;
    // Each generation takes two neighbouring ports, which is why the tests space their units by
    // two: low_, low_ + 2, low_ + 4.
    m.metrics_port = port + 1;
    // The same start time for each unit; a test that cares which generation is newest has to
    // change it.
    m.started = 1700000000000;
    return m;
  }

  TempDir dir_;
  FakeSystemd systemd_;
  int low_ = steerd::testing::PortBlock();
};

TEST_F(RunnerTest, PathsInBothScopes) {
  SystemdNodeRunner sys(Base("system"));
  const std::string unit = "vyr-tenant-b@acme.service";
  EXPECT_EQ(sys.EnvPath(unit), "/var/lib/vyr/private/credentials/vyr-tenant-b@acme.env");
  EXPECT_EQ(sys.IniPath(unit), "/var/lib/vyr/private/credentials/vyr-tenant-b@acme.ini");
  // The path the daemon is given differs from the one the runner writes: in system scope systemd
  // hands the file over under /run/credentials. The user template has no LoadCredential, so there
  // ConfigArg is the written file itself.
  EXPECT_EQ(sys.ConfigArg(unit), "/run/credentials/vyr-tenant-b@acme.service/config.ini");
  EXPECT_EQ(sys.MetaPath(unit), dir_ / "workloads/vyr-tenant-b@acme.json");
  EXPECT_EQ(sys.BlobRoot(), "/var/lib/vyr-tenants");
  auto t = sys.Template("tenant", "b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "vyr-tenant-b@.service");
  // The slot shows up only in the template's name; in system scope the body is the embedded file
  // unchanged.
  EXPECT_EQ(t->second, *steerd::hostfiles::Bundle().Read("units/vyr-tenant@.service"));

  auto s = Base("user");
  // Blanks around the prefix are trimmed, so " dev " works as "dev". A blank StateRoot counts as
  // unset and yields the default under /var/lib/vyr, which does not carry the prefix.
  s.Prefix = " dev ";
  s.StateRoot = " ";
  SystemdNodeRunner user(s);
  const std::string home = dir_ / "home";
  EXPECT_EQ(user.BlobRoot(), home + "/.local/state/dev-tenants");
  EXPECT_EQ(user.CredentialsDir(), home + "/.local/state/dev-credentials");
  EXPECT_EQ(user.TemplateDir(), home + "/.config/systemd/user");
  EXPECT_EQ(user.MetaPath("dev-tenant-a@acme.service"),
            "/var/lib/vyr/workloads/dev-tenant-a@acme.json");
  EXPECT_EQ(user.ConfigArg("dev-tenant-a@acme.service"),
            home + "/.local/state/dev-credentials/dev-tenant-a@acme.ini");
  t = user.Template("tenant", "a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "dev-tenant-a@.service");
  EXPECT_THAT(t->second,
              HasSubstr("EnvironmentFile=" + home + "/.local/state/dev-credentials/%N.env\n"));
  EXPECT_THAT(t->second, HasSubstr("\nProtectHome=read-only\n"));
  // systemd resolves StateDirectory against the manager's own base directory, so BlobRoot has to
  // start from that same base or the runner and the unit would mean different directories.
  EXPECT_THAT(t->second, HasSubstr("\nStateDirectory=dev-tenants/%i/blobs\n"));
  // The user template must drop these directives. The newline before User= ties that match to the
  // start of a line, apart from names that merely end in User=.
  for (const char* gone : {"DynamicUser=", "\nUser=", "SupplementaryGroups=", "LoadCredential="}) {
    EXPECT_THAT(t->second, ::testing::Not(HasSubstr(gone)));
  }

  // The user manager's own state directory base, when known, holds blobs.
  s.UserStateDirectoryBase = dir_ / "home/.config";
  SystemdNodeRunner probed(s);
  EXPECT_EQ(probed.BlobRoot(), home + "/.config/dev-tenants");
  auto purge = probed.Template("purge", "");
  ASSERT_TRUE(purge);
  EXPECT_EQ(purge->first, "dev-purge@.service");
  // The purge template carries the blob path written out, so it has to follow the probed base just
  // as BlobRoot does; otherwise a purge would search a tree that holds no blobs.
  EXPECT_THAT(purge->second, HasSubstr("find " + home + "/.config/dev-tenants/%i/blobs "));
}

// A base still being asked of the user manager: the runner is made without
// waiting for it, and the blob root is the answer once there is one (the
// state home when the manager gave none).
TEST_F(RunnerTest, BlobRootFollowsTheUserManagersLaterAnswer) {
  const std::string home = dir_ / "home";
  for (const std::string& answer : {std::string(dir_ / "home/.config"), std::string()}) {
    SCOPED_TRACE(answer);
    auto s = Base("user");
    s.Prefix = "dev";
    // Still unanswered when the runner is constructed below: a constructor that waited for the
    // future would hang the test there.
    std::promise<std::string> later;
    s.UserStateDirectoryBaseLater = later.get_future().share();
    SystemdNodeRunner runner(s);
    later.set_value(answer);
    EXPECT_EQ(runner.BlobRoot(),
              answer.empty() ? home + "/.local/state/dev-tenants" : home + "/.config/dev-tenants");
  }
  // A base given outright wins over one being asked.
  auto s = Base("user");
  s.Prefix = "dev";
  s.UserStateDirectoryBase = dir_ / "given";
  // No value is ever set, so a BlobRoot that consulted this future despite the given base would
  // block.
  std::promise<std::string> never;
  s.UserStateDirectoryBaseLater = never.get_future().share();
  EXPECT_EQ(SystemdNodeRunner(s).BlobRoot(), std::string(dir_ / "given/dev-tenants"));
}

TEST_F(RunnerTest, SystemTemplatesAreVerifiedNeverWritten) {
  auto ctx = Context::Background();
  fs::create_directories(dir_ / "proc");
  fs::create_directories(dir_ / "units");
  // Rewrites the three link protection files, of which only protected_regular varies. Each stream
  // is a temporary that closes at the end of its statement, so the content is on disk before a
  // runner reads it.
  auto sysctl = [&](std::string regular) {
    std::ofstream(dir_ / "proc/protected_symlinks") << "1\n";
    std::ofstream(dir_ / "proc/protected_hardlinks") << "2\n";
    std::ofstream(dir_ / "proc/protected_regular") << regular;
  };
  const std::string body(*steerd::hostfiles::Bundle().Read("units/vyr-tenant@.service"));
  const std::string units = dir_ / "units";
  const std::string hint = "apply the host's Nix configuration from ops/nix";
  sysctl("2\n");
  SystemdNodeRunner r(Base("system"));
  EXPECT_EQ(r.EnsureTemplate(ctx, "vyr-tenant-a@.service", body).error().Message(),
            units + "/vyr-tenant-a@.service is missing: " + hint);
  struct Case {
    std::string installed;
    bool ok;
  };
  // A PATH line ahead of the embedded body is accepted, while a single blank added at the end or
  // the last byte cut off is a difference.
  const Case cases[] = {
      {body, true},
      {"Environment=PATH=/nix/store/x/bin\n" + body, true},
      {body + " ", false},
      {body.substr(0, body.size() - 1), false},
  };
  for (const auto& c : cases) {
    std::ofstream(units + "/vyr-tenant-a@.service", std::ios::trunc) << c.installed;
    auto s = r.EnsureTemplate(ctx, "vyr-tenant-a@.service", body);
    EXPECT_EQ(bool(s), c.ok) << c.installed.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(s.error().Message(), units +
                                         "/vyr-tenant-a@.service differs from steerd's embedded "
                                         "template: " +
                                         hint);
    }
  }
  // Comparing templates in system scope issues no systemctl call at all, not even a daemon-reload.
  EXPECT_TRUE(systemd_.commander->calls().empty());

  // A host without the link protections refuses, and keeps refusing for the
  // life of the runner.
  sysctl("0\n");
  SystemdNodeRunner off(Base("system"));
  EXPECT_EQ(off.EnsureTemplate(ctx, "vyr-tenant-a@.service", body).error().Message(),
            "fs.protected_regular is off: " + hint);
  // The setting is on again, yet this runner keeps the refusal it has already given. PurgeStorage
  // must refuse before it reaches systemctl, so the call list stays empty.
  sysctl("1\n");
  EXPECT_FALSE(off.CheckHost());
  EXPECT_FALSE(off.PurgeStorage(ctx, "acme"));
  EXPECT_TRUE(systemd_.commander->calls().empty());
}

TEST_F(RunnerTest, UserTemplatesAreWrittenOnceAndReloaded) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  auto t = r.Template("tenant", "a");
  ASSERT_TRUE(t);
  ASSERT_TRUE(r.EnsureTemplate(ctx, t->first, t->second));
  const std::string path = r.TemplateDir() + "/vyr-tenant-a@.service";
  EXPECT_EQ(ReadWholeFile(path), t->second);
  // The template ends up with mode 0644: the owner may write, the rest may only read.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A second call with the same content finds the file up to date, so the verbs below hold one
  // daemon-reload and not two.
  ASSERT_TRUE(r.EnsureTemplate(ctx, t->first, t->second));
  EXPECT_EQ(systemd_.Verbs(), (std::vector<std::string>{"daemon-reload"}));
}

TEST_F(RunnerTest, TheFreeSlotIsTheFirstNotRunning) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  struct Case {
    std::map<std::string, std::string> states;  // slot -> state
    std::string want;                           // empty: all running
  };
  // Slots are tried in the order a, b, c, and active, activating and reloading count as running.
  // With a and c active the answer is b; a failed or inactive unit leaves its slot free for reuse.
  const Case cases[] = {
      {{}, "a"},
      {{{"a", "active"}, {"b", "failed"}}, "b"},
      {{{"a", "active"}, {"c", "active"}}, "b"},
      {{{"a", "inactive"}, {"b", "active"}}, "a"},
      {{{"a", "active"}, {"b", "activating"}, {"c", "reloading"}}, ""},
  };
  for (const auto& c : cases) {
    systemd_.state.clear();
    for (const auto& [slot, st] : c.states)
      systemd_.state["vyr-tenant-" + slot + "@acme.service"] = st;
    auto slot = r.FreeSlot(ctx, "tenant", "acme");
    if (c.want.empty()) {
      ASSERT_FALSE(slot);
      EXPECT_EQ(slot.error().Message(),
                "every tenant slot for acme is running; prune before starting another");
    } else {
      ASSERT_TRUE(slot) << slot.error().Message();
      EXPECT_EQ(*slot, c.want);
    }
  }
}

TEST_F(RunnerTest, PortsAreHandedOutRoundRobinAroundReservedAndBusyPorts) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  // A failed unit that no prune has removed yet still holds its ports.
  Existing(r, "vyr-tenant-a@old.service", "failed", Meta("t-old", "old", low_));
  // Another process holds a port of the range.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This port lies between free ones, so the allocator has to notice the listener itself: neither
  // systemd nor a metadata file knows of it.
  addr.sin_port = htons(static_cast<uint16_t>(low_ + 3));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::vector<int> got;
  // Of the 20 ports, low_ and low_ + 1 belong to the failed unit and low_ + 3 to the socket, which
  // leaves 17. The loop therefore gets each free port once: low_ + 2 first, then low_ + 4 up to
  // low_ + 19, so got[i] is low_ + 3 + i from i = 1 on.
  for (int i = 0; i < 17; i++) {
    auto p = r.AllocatePort(ctx);
    ASSERT_TRUE(p) << p.error().Message();
    got.push_back(*p);
  }
  EXPECT_EQ(got[0], low_ + 2);
  EXPECT_EQ(got[1], low_ + 4);
  EXPECT_EQ(got[15], low_ + 18);
  EXPECT_EQ(got[16], low_ + 19);
  auto wrapped = r.AllocatePort(ctx);  // past the top: back to the first free one
  ASSERT_TRUE(wrapped);
  // Nothing listens on low_ + 2 and no unit's metadata names it, so it is free again: outside a
  // pass, handing out a port does not reserve it.
  EXPECT_EQ(*wrapped, low_ + 2);
  ::close(fd);

  auto s = Base("user");
  s.PortRangeLow = 9000;
  // A high end below the low end is an empty range and gets its own message, distinct from a range
  // whose ports are all taken.
  s.PortRangeHigh = 8999;
  EXPECT_EQ(SystemdNodeRunner(s).AllocatePort(ctx).error().Message(),
            "workload port range 9000-8999 is empty");
  // Both ports of this range belong to the failed unit. The runner is a new one, so it learns of
  // them from the unit and its metadata, not from memory.
  s.PortRangeLow = low_;
  s.PortRangeHigh = low_ + 1;
  EXPECT_EQ(SystemdNodeRunner(s).AllocatePort(ctx).error().Message(),
            "no free workload port in " + std::to_string(low_) + "-" + std::to_string(low_ + 1));
}

TEST_F(RunnerTest, StoppingRemovesFilesOnlyOnceSystemdReportsTheUnitStopped) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  const std::string unit = "vyr-tenant-a@acme.service";
  Existing(r, unit, "active", Meta("t1", "acme", low_));

  // Without systemd's word the unit may still run: its files stay.
  systemd_.fail_show = true;
  // A failed show is not read as stopped: StopUnit returns the error and leaves the files, since a
  // unit that may still run needs them and its metadata records the ports it holds.
  auto s = r.StopUnit(ctx, unit);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("stop unit " + unit + ": show unit"));
  EXPECT_TRUE(fs::exists(r.MetaPath(unit)));
  EXPECT_TRUE(fs::exists(r.EnvPath(unit)));

  systemd_.fail_show = false;
  systemd_.stubborn.insert(unit);
  // Sets the unit running again whatever the first attempt did to it, because a stubborn unit
  // merely keeps the state it has.
  systemd_.state[unit] = "active";
  s = r.StopUnit(ctx, unit);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "stop unit " + unit + ": still active after stop (stop reported success)");
  EXPECT_TRUE(fs::exists(r.MetaPath(unit)));

  systemd_.stubborn.clear();
  ASSERT_TRUE(r.StopUnit(ctx, unit));
  for (const auto& p : {r.EnvPath(unit), r.IniPath(unit), r.MetaPath(unit)}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // A unit systemd no longer knows, with no files at all.
  EXPECT_TRUE(r.StopUnit(ctx, "vyr-tenant-b@ghost.service"));
  // Removing files that were never there succeeds, so a cleanup can be repeated.
  EXPECT_TRUE(r.RemoveInstanceFiles("vyr-tenant-c@never.service"));
}

// What a stop cut short leaves: systemd has forgotten the stopped unit, or
// only some of its files remain. Stopping the slug again removes every file
// of its instance, listed or not, and stops a unit that runs without its
// metadata file; another tenant's files stay.
TEST_F(RunnerTest, StoppingASlugRemovesWhatAnEarlierStopLeftBehind) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  fs::create_directories(dir_ / "workloads");
  fs::create_directories(r.CredentialsDir());
  struct Leftover {
    std::string unit;
    bool env, ini, meta;
    std::string systemd_state;  // empty: systemd does not know the unit
    bool stays;
  };
  // Slot a has all its files but is unknown to systemd, b also lacks its metadata, and c runs with
  // nothing but an environment file. For b and c the slug can only come from the unit name. The
  // unit of the other slug proves the match is not too wide.
  const std::vector<Leftover> leftovers = {
      {"vyr-tenant-a@acme.service", true, true, true, "", false},
      {"vyr-tenant-b@acme.service", true, true, false, "", false},
      {"vyr-tenant-c@acme.service", true, false, false, "active", false},
      {"vyr-tenant-a@other.service", true, true, true, "", true},
  };
  for (const auto& l : leftovers) {
    if (l.env) std::ofstream(r.EnvPath(l.unit)) << "VYR_DB='postgres://t:secret@db/t'\n";
    if (l.ini) std::ofstream(r.IniPath(l.unit)) << "[auth]\n";
    if (l.meta) {
      // Tenant ids differ from unit to unit, so the cleanup cannot succeed by grouping units on
      // the tenant.
      std::ofstream(r.MetaPath(l.unit))
          << Meta("t-" + l.unit, l.unit.find("acme") != std::string::npos ? "acme" : "other", low_)
                 .Json();
    }
    if (!l.systemd_state.empty()) systemd_.state[l.unit] = l.systemd_state;
  }
  ASSERT_TRUE(r.Stop(ctx, "acme"));
  for (const auto& l : leftovers) {
    SCOPED_TRACE(l.unit);
    EXPECT_EQ(r.HasInstanceFiles(l.unit), l.stays);
    if (l.env) {
      EXPECT_EQ(fs::exists(r.EnvPath(l.unit)), l.stays);
    }
    // The guard matters: operator[] on a unit systemd does not know would add it to the map.
    if (!l.systemd_state.empty()) {
      EXPECT_EQ(systemd_.state[l.unit], "inactive");
    }
  }
}

TEST_F(RunnerTest, AFailedLaunchLeavesNoFilesBehind) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  steerd::runtime::LaunchRequest req{.kind = "tenant",
                                     .instance = "acme",
                                     .executable = "/opt/vyrd/bin/vyrd",
                                     .metadata = Meta("t1", "acme", low_),
                                     .environment = {"VYR_DB=postgres://x"},
                                     .configuration = "[server]\nauth = `off`\n",
                                     .arguments = {"-listen", "127.0.0.1:1"},
                                     .action = "start candidate"};
  // No unit of acme runs, so Launch picks slot a. Each failed attempt leaves it free, and so the
  // later ones use the same unit name.
  const std::string unit = "vyr-tenant-a@acme.service";
  auto no_files = [&] {
    for (const auto& p : {r.EnvPath(unit), r.IniPath(unit), r.MetaPath(unit)}) {
      EXPECT_FALSE(fs::exists(p)) << p;
    }
  };

  // An argument with a blank would split in $WORKLOAD_ARGS.
  auto bad = req;
  bad.arguments.push_back("two words");
  EXPECT_FALSE(r.Launch(ctx, bad));
  no_files();

  // The metadata file cannot be written: the two before it go too.
  std::ofstream(dir_ / "workloads") << "not a directory";
  // The plain file in the place of the metadata directory makes the write fail, whatever rights
  // the test runs with.
  auto unwritable = r.Launch(ctx, req);
  ASSERT_FALSE(unwritable);
  EXPECT_THAT(unwritable.error().Message(), StartsWith("start candidate " + unit + ": "));
  no_files();
  fs::remove(dir_ / "workloads");

  // The start fails: the unit is stopped and reset, then its files go.
  systemd_.fail_start.insert(unit);
  auto failed = r.Launch(ctx, req);
  ASSERT_FALSE(failed);
  // The caller sees the error of the start itself, not something from the cleanup that follows it.
  EXPECT_EQ(failed.error().Message(),
            "start candidate " + unit + ": systemctl start " + unit + ": job failed");
  no_files();
  auto verbs = systemd_.Verbs();
  // The order is the rule here: stop, reset-failed, then a show that confirms the unit is down,
  // and only then are the files removed.
  EXPECT_EQ(
      std::vector<std::string>(verbs.end() - 4, verbs.end()),
      (std::vector<std::string>{"start " + unit, "stop " + unit, "reset-failed " + unit, "show"}));

  systemd_.fail_start.clear();
  auto ok = r.Launch(ctx, req);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first, unit);
  auto env = ReadWholeFile(r.EnvPath(unit));
  EXPECT_THAT(env, HasSubstr("WORKLOAD_EXE=\"/opt/vyrd/bin/vyrd\"\n"));
  // The runner appends --config with the path from ConfigArg, which in user scope is the ini file,
  // and joins the arguments with blanks into one variable.
  EXPECT_THAT(
      env, HasSubstr("WORKLOAD_ARGS=\"-listen 127.0.0.1:1 --config " + r.IniPath(unit) + "\"\n"));
  EXPECT_EQ(ReadWholeFile(r.IniPath(unit)), req.configuration);
  EXPECT_GT(r.ReadMeta(unit)->started, 0);
}

TEST_F(RunnerTest, ObservationsCountOnlyRunningGenerations) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  Existing(r, "vyr-tenant-a@acme.service", "active", Meta("t1", "acme", low_, "r1"));
  Existing(r, "vyr-tenant-b@acme.service", "failed", Meta("t1", "acme", low_ + 2, "r2"));
  auto m = Meta("t1", "acme", low_ + 4, "r1");
  // Five later than the other units, which makes slot c the newest generation.
  m.started += 5;
  Existing(r, "vyr-tenant-c@acme.service", "activating", m);

  // ActiveObservation wants exactly one running unit of the revision. The only r2 unit has failed,
  // which gives 0; r1 has slot a active and slot c activating, which gives 2.
  EXPECT_EQ(r.ActiveObservation(ctx, "t1", "r2").error().Message(),
            "active revision r2 has 0 running units");
  EXPECT_EQ(r.ActiveObservation(ctx, "t1", "r1").error().Message(),
            "active revision r1 has 2 running units");
  // An empty revision matches whichever is running, and the latest start time decides: slot c,
  // whose port low_ + 4 is also the endpoint below.
  auto newest = r.Observation(ctx, "t1", "");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ContainerName, "vyr-tenant-c@acme.service");
  EXPECT_EQ(*r.Endpoint(ctx, "t1", "acme"), "127.0.0.1:" + std::to_string(low_ + 4));
  EXPECT_EQ(r.Endpoint(ctx, "t2", "").error().Message(), "no running workload for tenant t2");
  EXPECT_EQ(r.WaitReady(ctx, "other").error().Message(), "no running workload for slug other");

  // Waiting ends with the caller's context, within one poll.
  auto cancelled = Context::WithTimeout(ctx, std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.WaitReady(cancelled, "acme"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));

  auto containers = r.ManagedContainers(ctx);
  ASSERT_TRUE(containers);
  // Unlike the observations above, this list includes the failed unit. It comes second because the
  // fake lists units by name.
  ASSERT_EQ(containers->size(), 3u);
  EXPECT_EQ((*containers)[1].State, "dead");
}

TEST_F(RunnerTest, PruneStopsWhatTheEdgeNoLongerRoutesAndKeepsWhatItCannotStop) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3'), d4(64, '4'), d5(64, '5');
  for (const auto& d : {d1, d2, d3, d4, d5}) fs::create_directories(dir_ / ("releases/" + d));
  // The routes given to Prune send t1 to low_ + 2, so slot a of acme is superseded and slot b
  // stays. Tenant t2 has no route, but its unit refuses to stop. Services are not in the routes:
  // the active one is kept and the failed one removed.
  Existing(r, "vyr-tenant-a@acme.service", "active", Meta("t1", "acme", low_, "r1", d1));
  Existing(r, "vyr-tenant-b@acme.service", "active", Meta("t1", "acme", low_ + 2, "r2", d2));
  Existing(r, "vyr-tenant-a@stuck.service", "active", Meta("t2", "stuck", low_ + 4, "r3", d3));
  systemd_.stubborn.insert("vyr-tenant-a@stuck.service");
  auto svc = Meta("", "", low_ + 6, "s1", d4);
  svc.kind = "mcp";
  svc.service = "mcp";
  Existing(r, "vyr-service-a@mcp.service", "active", svc);
  svc.digest = d5;
  Existing(r, "vyr-service-b@mcp.service", "failed", svc);

  auto s = r.Prune(ctx, {{"t1", "127.0.0.1:" + std::to_string(low_ + 2)}});
  // The stuck unit makes Prune return an error, yet the rest of the work is done: the checks below
  // find other units removed, releases deleted and the targets written.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "stop unit vyr-tenant-a@stuck.service: still active after stop (stop reported "
            "success)");
  EXPECT_FALSE(fs::exists(r.MetaPath("vyr-tenant-a@acme.service")));
  EXPECT_TRUE(fs::exists(r.MetaPath("vyr-tenant-b@acme.service")));
  // A release lives as long as a remaining unit uses it: d2 is routed, d3 belongs to the unit that
  // would not stop, and d4 to the active service. The units of d1 and d5 are gone, and their
  // releases with them.
  for (const auto& [d, kept] : std::vector<std::pair<std::string, bool>>{
           {d1, false}, {d2, true}, {d3, true}, {d4, true}, {d5, false}}) {
    EXPECT_EQ(fs::exists(dir_ / ("releases/" + d)), kept) << d.substr(0, 1);
  }
  const std::string p = std::to_string(low_);
  auto port = [&](int off) { return std::to_string(low_ + off); };
  // The targets are metrics ports, one above the listen port: low_ + 2 gives port(3). Entries come
  // in slug order, here acme, mcp, stuck, and a service without a slug is labelled with its
  // service name. The unit that would not stop is still scraped.
  EXPECT_EQ(ReadWholeFile(dir_ / "targets/workloads.json"),
            "[\n"
            "  {\n    \"targets\": [\n      \"127.0.0.1:" +
                port(3) +
                "\"\n    ],\n    \"labels\": {\n      \"kind\": \"tenant\",\n      \"slug\": "
                "\"acme\"\n    }\n  },\n"
                "  {\n    \"targets\": [\n      \"127.0.0.1:" +
                port(7) +
                "\"\n    ],\n    \"labels\": {\n      \"kind\": \"mcp\",\n      \"slug\": "
                "\"mcp\"\n    }\n  },\n"
                "  {\n    \"targets\": [\n      \"127.0.0.1:" +
                port(5) +
                "\"\n    ],\n    \"labels\": {\n      \"kind\": \"tenant\",\n      \"slug\": "
                "\"stuck\"\n    }\n  }\n"
                "]\n");

  // Systemd unreachable: nothing is stopped, pruned or written.
  fs::remove(dir_ / "targets/workloads.json");
  systemd_.fail_list = true;
  // Empty routes would normally mean that no tenant unit is wanted. The failed listing has to end
  // the call before that is acted on, and the absent targets file shows that nothing was written
  // afterwards.
  EXPECT_THAT(r.Prune(ctx, {}).error().Message(), HasSubstr("bus unreachable"));
  EXPECT_TRUE(fs::exists(dir_ / ("releases/" + d2)));
  EXPECT_FALSE(fs::exists(dir_ / "targets/workloads.json"));
}

TEST_F(RunnerTest, MetricsTargetsLeaveOutUnitsWithoutPortOrLabels) {
  auto unit = [](std::string st, UnitMetadata m) {
    steerd::runtime::systemd::UnitState u;
    u.name = "u";
    u.active_state = std::move(st);
    u.meta = std::move(m);
    return u;
  };
  auto no_port = Meta("t", "a", 1);
  no_port.metrics_port = 0;
  auto no_kind = Meta("t", "b", 1);
  no_kind.kind.clear();
  // The service name is empty as well, so there is nothing to fall back on for the slug label.
  auto no_slug = Meta("t", "", 1);
  auto stopped = Meta("t", "c", 1);
  // Each unit lacks exactly one thing: the metrics port, the kind, the slug, or a running state.
  EXPECT_TRUE(steerd::runtime::WorkloadTargets({unit("active", no_port), unit("active", no_kind),
                                                unit("active", no_slug), unit("failed", stopped)})
                  .empty());
  // No targets still renders as a complete JSON array, so the file stays readable to whatever
  // loads it.
  EXPECT_EQ(steerd::runtime::RenderWorkloadTargets({}), "[]\n");
}

TEST_F(RunnerTest, StopForgetsThePendingCandidateOfTheSlug) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  auto spec = StoredReleaseSpec();
  auto started = r.StartTenant(ctx, spec);
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(r.Candidate("t1"));
  // Stop is given the slug while candidates are looked up by tenant id, so it has to find t1
  // through acme.
  ASSERT_TRUE(r.Stop(ctx, "acme"));
  EXPECT_FALSE(r.Candidate("t1"));
  EXPECT_EQ(r.Observation(ctx, "t1", "").error().Message(), "no running workload for tenant t1");
}

}  // namespace

namespace {

TEST_F(RunnerTest, SeedRunsTheNewestGenerationsDaemonWithItsEnvironment) {
  auto ctx = Context::Background();
  auto s = Base("user");
  // An empty scale must leave the option out altogether; "medium" adds two arguments at the end.
  for (const std::string scale : {"", "medium"}) {
    s.SeedScale = scale;
    SystemdNodeRunner r(s);
    auto meta = Meta("t1", "acme", low_);
    // The seed command runs the daemon from the release recorded in the metadata, so a seed uses
    // the same build as the running generation.
    meta.release = "/releases/abc";
    Existing(r, "vyr-tenant-a@acme.service", "active", meta);
    std::ofstream(r.EnvPath("vyr-tenant-a@acme.service"))
        << "VYR_DB=\"postgres://x\"\nHOME=\"/home/evil\"\nPATH=\"/evil\"\n";
    ASSERT_TRUE(r.Seed(ctx, "acme"));
    const auto calls = systemd_.commander->calls();
    const auto& seed = calls.back();
    EXPECT_EQ(seed.path, "/releases/abc/bin/vyrd");
    std::vector<std::string> want = {"seed", "-base-url",
                                     "http://127.0.0.1:" + std::to_string(low_), "-force"};
    if (!scale.empty()) want.insert(want.end(), {"-scale", "medium"});
    EXPECT_EQ(seed.args, want);
    // The values arrive without the quotes of the environment file. HOME and PATH from that file
    // are replaced by fixed ones, and each name appears once.
    EXPECT_EQ(*seed.env, (std::vector<std::string>{"VYR_DB=postgres://x", "HOME=/",
                                                   "PATH=/usr/local/bin:/usr/bin:/bin"}));
  }
  SystemdNodeRunner r(s);
  EXPECT_EQ(r.Seed(ctx, "other").error().Message(), "no running workload for slug other");
}

// Holds a loopback port as another process would, until it goes.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, so the class cannot be copied.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_;
};

TEST_F(RunnerTest, ACandidateWhosePortWasTakenStartsAgainOnOtherPorts) {
  auto ctx = Context::Background();
  auto spec = StoredReleaseSpec();
  const std::string unit = "vyr-tenant-a@acme.service";
  struct Case {
    std::string name;
    int takes;  // starts during which another process takes the listen port first
    bool ok;
    int starts;
  };
  // A retry needs the port to be held by someone else after the failure; a start that fails with
  // its port still free is reported at once. Three starts are the limit, even if the port is lost
  // each time.
  const Case cases[] = {
      {"failure for another reason: no second try", 0, false, 1},
      {"port taken once: the second try runs", 1, true, 2},
      {"port taken every time: three tries", 3, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemd_.state.clear();
    SystemdNodeRunner r(Base("user"));
    std::vector<std::unique_ptr<HeldPort>> held;
    std::vector<int> tried;
    int starts = 0;
    systemd_.before_start = [&](const std::string& started) {
      // The metadata has to be on disk before systemctl start is called, since the hook learns the
      // chosen listen port from it.
      auto meta = r.ReadMeta(started);
      ASSERT_TRUE(meta);
      tried.push_back(meta->port);
      if (starts++ < c.takes) held.push_back(std::make_unique<HeldPort>(meta->port));
      // The line above has already counted this start. With takes = 1 the first start fails (1 <=
      // 1) and the second succeeds (2 > 1); with takes = 0 the first still fails, though its port
      // stays free.
      if (starts <= std::max(c.takes, 1)) {
        systemd_.fail_start.insert(started);
      } else {
        systemd_.fail_start.clear();
      }
    };
    auto started = r.StartTenant(ctx, spec);
    // The hook refers to variables of this loop round, so it is removed before they go out of
    // scope and before a failing assertion can leave the test.
    systemd_.before_start = nullptr;
    systemd_.fail_start.clear();
    EXPECT_EQ(starts, c.starts);
    ASSERT_EQ(bool(started), c.ok) << (started ? "" : started.error().Message());
    if (!c.ok) {
      EXPECT_EQ(started.error().Message(),
                "start candidate " + unit + ": systemctl start " + unit + ": job failed");
      EXPECT_FALSE(r.Candidate("t1"));
      continue;
    }
    // The generation runs on ports no other process holds, and says so.
    auto endpoint = r.Endpoint(ctx, "t1", "acme");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*endpoint, "127.0.0.1:" + std::to_string(tried.back()));
    // The second try must not go back to the port just lost, which is still held at this point.
    EXPECT_NE(tried.back(), tried.front());
    EXPECT_EQ(r.ReadMeta(unit)->port, tried.back());
    // Frees slot a and removes its files, so the next case starts under the same unit name.
    ASSERT_TRUE(r.Stop(ctx, "acme"));
  }
}

TEST_F(RunnerTest, WithinAPassAFailedStartThatWouldNotStopKeepsItsPorts) {
  auto ctx = Context::Background();
  auto settings = Base("user");
  // Two ports are just enough for one generation, so a single unit that keeps its pair exhausts
  // the range.
  settings.PortRangeHigh = settings.PortRangeLow + 1;
  SystemdNodeRunner r(settings);
  auto spec = StoredReleaseSpec();
  const std::string unit = "vyr-tenant-a@acme.service";
  systemd_.fail_start.insert(unit);
  // The failed start leaves the unit activating and the stop does not change that, so the cleanup
  // cannot confirm that the unit is down.
  systemd_.stubborn.insert(unit);

  // The allocation below happens in the same pass as the failed start, so the ports of that start
  // must still count as taken before EndPass.
  r.BeginPass();
  ASSERT_FALSE(r.StartTenant(ctx, spec));
  // The unit still runs on both ports of the range: none is left.
  auto port = r.AllocatePort(ctx);
  ASSERT_FALSE(port) << *port;
  EXPECT_EQ(port.error().Message(),
            "no free workload port in " + std::to_string(low_) + "-" + std::to_string(low_ + 1));
  r.EndPass();
}

TEST_F(RunnerTest, AFailedPurgeResetsItsUnit) {
  auto ctx = Context::Background();
  SystemdNodeRunner r(Base("user"));
  systemd_.fail_start.insert("vyr-purge@acme.service");
  auto s = r.PurgeStorage(ctx, "acme");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "purge storage of acme: systemctl start vyr-purge@acme.service: job failed");
  // systemd keeps a failed unit loaded until it is reset, so the reset follows the failed start.
  // The daemon-reload comes from writing the purge template first.
  EXPECT_EQ(systemd_.Verbs(),
            (std::vector<std::string>{"daemon-reload", "start vyr-purge@acme.service",
                                      "reset-failed vyr-purge@acme.service"}));
}

}  // namespace
