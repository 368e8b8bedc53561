#include <gtest/gtest.h>

#include <string>

#include "hostfiles/bundle.h"
#include "tool_run.h"

namespace steerd::hostfiles {
namespace {

using testing::Quote;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFile;

// The sandbox every workload unit runs in, whatever its kind.
constexpr std::string_view kCommonSettings[] = {
    "DynamicUser=yes",          "NoNewPrivileges=yes",       "PrivateTmp=yes",
    "ProtectSystem=strict",     "ProtectHome=yes",           "ProtectProc=invisible",
    "ProtectControlGroups=yes", "ProtectKernelTunables=yes", "ProtectKernelModules=yes",
    "ProtectKernelLogs=yes",    "ProtectClock=yes",          "RestrictSUIDSGID=yes",
    "RestrictRealtime=yes",     "LockPersonality=yes",
};

bool HasLine(std::string_view text, std::string_view line) {
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const size_t end = at + line.size();
    if (starts && (end == text.size() || text[end] == '\n')) return true;
  }
  return false;
}

// systemd's own checker accepts every unit of the bundle. It exits 0 on some
// faults (an unknown or misspelt key) and only warns, so its standard error
// must stay empty too. A template is checked through an instance.
TEST(Units, EveryUnitVerifiesCleanAndIsSandboxed) {
  const auto units = Bundle().Under("units/");
  ASSERT_GE(units.size(), 2u);  // the drill units; the workload templates join them
  TempDir tmp;
  for (const File& unit : units) {
    const std::string name(unit.path.substr(std::string_view("units/").size()));
    WriteFile(tmp.path() / name, unit.bytes);
    std::string target = name;
    if (const size_t at = name.find("@.service"); at != std::string::npos) {
      target = name.substr(0, at) + "@check.service";
    }
    const auto run =
        RunTool(tmp.path(), "systemd-analyze verify --man=no " + Quote(tmp.path() / target));
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.err, "") << name;
    for (std::string_view setting : kCommonSettings) {
      EXPECT_TRUE(HasLine(unit.bytes, setting)) << name << " lacks " << setting;
    }
  }
}

// The checker really is strict enough for the test above to mean something.
TEST(Units, VerifyCatchesAMisspeltKey) {
  auto drill = Bundle().Read("units/vyr-drill.service");
  ASSERT_TRUE(drill.has_value());
  TempDir tmp;
  WriteFile(tmp.path() / "vyr-drill.service",
            testing::Fill(std::string(*drill), "ProtectHome=", "ProtecHome="));
  const auto run = RunTool(
      tmp.path(), "systemd-analyze verify --man=no " + Quote(tmp.path() / "vyr-drill.service"));
  EXPECT_NE(run.err.find("ProtecHome"), std::string::npos) << run.err;
}

// What the restore drill relies on when it starts and purges these units.
TEST(Units, DrillUnitsHoldWhatTheDrillRelies) {
  struct Case {
    std::string_view path;
    std::string_view lines[6];
  };
  const Case cases[] = {
      {"units/vyr-drill.service",
       {"Description=vyr restore drill", "Restart=no", "User=vyr-drill",
        "StateDirectory=vyr-drill/blobs",
        "EnvironmentFile=/var/lib/vyr/private/credentials/vyr-drill.env",
        "LoadCredential=config.ini:/var/lib/vyr/private/credentials/vyr-drill.ini"}},
      {"units/vyr-drill-purge.service",
       {"Description=vyr restore drill blob purge", "Type=oneshot", "User=vyr-drill",
        "StateDirectory=vyr-drill/blobs",
        "ExecStart=/usr/bin/find /var/lib/vyr-drill/blobs -mindepth 1 -delete",
        "X-RestartIfChanged=false"}},
  };
  for (const Case& c : cases) {
    auto text = Bundle().Read(c.path);
    ASSERT_TRUE(text.has_value()) << c.path;
    for (std::string_view line : c.lines) {
      EXPECT_TRUE(HasLine(*text, line)) << c.path << " lacks " << line;
    }
  }
}

}  // namespace
}  // namespace steerd::hostfiles
