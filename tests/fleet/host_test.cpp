/*
 * Checks the Host operations without a node, by putting an in-memory runner where the ssh client
 * would be. Each command a Host sends is unwrapped, stored and answered by a function that looks
 * at how the command begins. The tests then compare the stored shell text and the result the Host
 * made of the answer. Because answers are chosen by prefix, changing the first words of a command
 * in Host also changes which answer it gets here.
 */
#include "fleet/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace steerd::fleet {
namespace {

using namespace std::chrono_literals;

// Records the commands a Host sends, unwrapped from their "sh -c '...'", and
// answers each through a function of the command.
class FakeRunner final : public ssh::Runner {
 public:
  // By default a command succeeds with no output.
  std::function<ssh::RunOutcome(const std::string&)> answer = [](const std::string&) {
    return ssh::RunOutcome{};
  };
  std::vector<std::string> commands;
  // Runs parallel to commands, index by index; an entry is empty when the context had no deadline.
  std::vector<std::optional<Context::Clock::time_point>> deadlines;

  ssh::RunOutcome Run(const Context& ctx, const std::string& command) override {
    std::string inner = Unwrap(command);
    // The command is stored before it is answered, so failing commands are recorded too.
    commands.push_back(inner);
    deadlines.push_back(ctx.Deadline());
    return answer(inner);
  }

 private:
  static std::string Unwrap(const std::string& command) {
    EXPECT_TRUE(command.starts_with("sh -c '") && command.ends_with("'")) << command;
    // Seven characters go at the front and one at the end: "sh -c 'ls'" has 10, and substr(7, 2)
    // leaves "ls".
    std::string quoted = command.substr(7, command.size() - 8);
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
      // Inside single quotes a quote is written as four characters: close, escaped quote, reopen.
      // They become one quote; i moves on by 3 here and by 1 in the loop header.
      if (quoted.compare(i, 4, "'\\''") == 0) {
        out += '\'';
        i += 3;
      } else {
        // A bare quote would end the shell's word early, so the node would run something other
        // than the text recorded.
        EXPECT_NE(quoted[i], '\'') << "unescaped quote in " << command;
        out += quoted[i];
      }
    }
    return out;
  }
};

ssh::RunOutcome Says(std::string stdout_text) {
  return ssh::RunOutcome{{std::move(stdout_text), "", 0}, {}};
}
// A failure shows up in both halves of the outcome: exit code 1 with the text on stderr, and a
// status whose message carries it without the newline.
ssh::RunOutcome Fails(std::string why) {
  return ssh::RunOutcome{{"", why + "\n", 1}, Fail("remote command exit 1: " + why)};
}

TEST(HostInstallFile, SendsContentsOnlyWhenTheyDiffer) {
  const std::string body = "hello\n";
  // The SHA-256 of "hello\n", so the file on the host appears to match the body already.
  const std::string digest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  FakeRunner run;
  run.answer = [&](const std::string& c) {
    return Says(c.starts_with("if [ ! -f") ? digest + "\n" : "");
  };
  Host host(run);
  auto same = host.InstallFile(Context::Background(), File{"/etc/vyr/it's.conf", body, ""});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(*same);
  // The digest query and a chmod are all that is sent. The mode is set even when the contents
  // match, yet the result stays false.
  ASSERT_EQ(run.commands.size(), 2u);
  const std::string q = "'/etc/vyr/it'\\''s.conf'";
  EXPECT_EQ(run.commands[0], "if [ ! -f " + q +
                                 " ]; then echo ABSENT; elif command -v sha256sum >/dev/null 2>&1; "
                                 "then sha256sum " +
                                 q + " | cut -d' ' -f1; else shasum -a 256 " + q +
                                 " | cut -d' ' -f1; fi");
  EXPECT_EQ(run.commands[1], "chmod 0644 " + q);
}

TEST(HostInstallFile, StagesInPiecesBesideTheTargetThenMovesIt) {
  // 18,435 bytes are 24,580 Base64 characters: one full piece and four more.
  const std::string body(18435, 'z');
  FakeRunner run;
  run.answer = [](const std::string& c) {
    return Says(c.starts_with("if [ ! -f") ? "ABSENT" : "");
  };
  Host host(run);
  auto changed = host.InstallFile(Context::Background(), File{"/srv/a/f.conf", body, "0600"});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  ASSERT_EQ(run.commands.size(), 4u);
  const std::string staged = "'/srv/a/.f.conf.hostops.tmp'";
  EXPECT_TRUE(run.commands[1].starts_with("umask 077; printf %s '"));
  EXPECT_TRUE(run.commands[1].ends_with("' | base64 -d > " + staged));
  EXPECT_EQ(run.commands[1].size(),
            std::string("umask 077; printf %s '' | base64 -d > ").size() + 24576 + staged.size());
  // "enp6" encodes the last three bytes, "zzz". This piece appends with >>, while the first one
  // used > and so wiped anything an interrupted install had left.
  EXPECT_EQ(run.commands[2], "printf %s 'enp6' | base64 -d >> " + staged);
  // The mode is set before the move, so the target never appears with the wrong one, and && keeps
  // a failed chmod from moving the file.
  EXPECT_EQ(run.commands[3], "chmod 0600 " + staged + " && mv -f " + staged + " '/srv/a/f.conf'");

  // An empty body still creates the file, in one staging run.
  run.commands.clear();
  auto empty = host.InstallFile(Context::Background(), File{"/srv/a/empty", "", ""});
  ASSERT_TRUE(empty && *empty);
  ASSERT_EQ(run.commands.size(), 3u);
  EXPECT_EQ(run.commands[1], "umask 077; printf %s '' | base64 -d > '/srv/a/.empty.hostops.tmp'");
}

TEST(HostOperations, WrapFailuresInTheirOwnTerms) {
  struct Case {
    const char* name;
    std::string fails_on;  // the command prefix that fails
    std::function<Status(Host&)> op;
    std::string want;
  };
  // Drops the value and keeps the error, so that operations with different result types fit one
  // table.
  auto status_of = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return {};
  };
  const Context bg = Context::Background();
  // Commands that do not match fails_on succeed with empty output. An empty digest differs from
  // the body's, which is how the "stage" and "install" cases get past the first query to the step
  // they want to fail. A path is quoted in a message only when it needs it: '/a b' but /p.
  const std::vector<Case> cases = {
      {"stage", "umask",
       [&](Host& h) {
         return status_of(h.InstallFile(bg, {"/p", "x", ""}));
       },
       "stage /p: remote command exit 1: boom"},
      {"install", "chmod",
       [&](Host& h) {
         return status_of(h.InstallFile(bg, {"/p", "x", ""}));
       },
       "install /p: remote command exit 1: boom"},
      {"digest", "if [ ! -f",
       [&](Host& h) {
         return status_of(h.InstallFile(bg, {"/p", "x", ""}));
       },
       "digest /p: remote command exit 1: boom"},
      {"remove", "n=0", [&](Host& h) { return status_of(h.Remove(bg, "/a b")); },
       "remove '/a b': remote command exit 1: boom"},
      {"exists", "if [ -d",
       [&](Host& h) { return status_of(h.Exists(bg, "/d", PathKind::kDirectory)); },
       "test -d /d: remote command exit 1: boom"},
      {"read", "if [ -f", [&](Host& h) { return status_of(h.ReadFile(bg, "/f")); },
       "read /f: remote command exit 1: boom"},
      {"start", "systemctl", [&](Host& h) { return h.StartUnit(bg, "u.service"); },
       "start u.service: remote command exit 1: boom"},
      {"stop", "[ ! -e", [&](Host& h) { return h.StopUnit(bg, "u.service"); },
       "stop u.service: remote command exit 1: boom"},
      {"restart", "systemctl", [&](Host& h) { return h.RestartUnit(bg, "u.service"); },
       "restart u.service: remote command exit 1: boom"},
      {"look up", "command -v",
       [&](Host& h) {
         return h.RequireCommands(bg, {"a", "b"});
       },
       "look up a b: remote command exit 1: boom"},
      {"check", "true",
       [&](Host& h) {
         // RunCheck adds no words of its own, so the remote error comes through unchanged.
         return h.RunCheck(bg, {"true", {}, 0ns, false});
       },
       "remote command exit 1: boom"},
  };
  for (const auto& c : cases) {
    FakeRunner run;
    run.answer = [&](const std::string& cmd) {
      return cmd.starts_with(c.fails_on) ? Fails("boom") : Says("");
    };
    Host host(run);
    auto st = c.op(host);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST(HostOperations, CommandTexts) {
  FakeRunner run;
  run.answer = [](const std::string& c) {
    // The directory is reported as present, so both EnsureDir calls below count as no change.
    if (c.starts_with("if [ -d")) return Says("yes\n");
    // The lookup command prints the names it did not find, so this answer means that b and c are
    // missing and a is there.
    if (c.starts_with("command -v")) return Says("b\nc\n");
    return Says("");
  };
  Host host(run);
  const Context bg = Context::Background();

  auto dir = host.EnsureDir(bg, Dir{"/srv/d", "0700"});
  ASSERT_TRUE(dir);
  EXPECT_FALSE(*dir);  // it existed: the chmod is not a change
  // With no mode given, the chmod is left out and an existing mode stays as it is.
  ASSERT_TRUE(host.EnsureDir(bg, Dir{"/srv/d", ""}));
  ASSERT_TRUE(host.StopUnit(bg, "vyr-x.service"));
  auto missing = host.RequireCommands(bg, {"a", "b", "c"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "b c not on PATH: apply the host's Nix configuration from ops/nix");
  EXPECT_TRUE(IsHostNotProvisioned(missing.error()));
  ASSERT_TRUE(
      host.RunCheck(bg, Check{"alloy validate /etc/x", {{"B", "x y"}, {"A", "1"}}, 0ns, true}));
  // Zero attempts are raised to one, seen as "-lt 1" in the loop, and the first flag adds curl's
  // -k.
  ASSERT_TRUE(host.ProbeHTTP(bg, HTTPProbe{"https://h/x", 0, 2, true, false}));

  // The variables were given as B, A and are expected as A, B: the text does not depend on the
  // order they were passed in.
  const std::vector<std::string> want = {
      "if [ -d '/srv/d' ]; then echo yes; else echo no; fi",
      "mkdir -p '/srv/d' && chmod 0700 '/srv/d'",
      "if [ -d '/srv/d' ]; then echo yes; else echo no; fi",
      "mkdir -p '/srv/d'",
      "[ ! -e '/etc/systemd/system/vyr-x.service' ] || systemctl stop 'vyr-x.service'",
      "command -v 'a' >/dev/null 2>&1 || echo 'a'; command -v 'b' >/dev/null 2>&1 || echo 'b'; "
      "command -v 'c' >/dev/null 2>&1 || echo 'c'",
      "env 'A=1' 'B=x y' sh -c 'alloy validate /etc/x >/dev/null'",
      "i=0; while [ $i -lt 1 ]; do if curl -fsS -o /dev/null --max-time 5 -k 'https://h/x'; then "
      "exit 0; fi; i=$((i+1)); [ $i -lt 1 ] && sleep 2; done; exit 1",
  };
  EXPECT_EQ(run.commands, want);
  // A check runs under its own time-out, 60 seconds by default.
  ASSERT_TRUE(run.deadlines[6]);
  // Index 6 is the env command. Some of the 60 seconds have passed by now, so the bound is set at
  // 50.
  EXPECT_GT(*run.deadlines[6] - Context::Clock::now(), 50s);
}

TEST(HostOperations, AnswersAreReadTrimmed) {
  FakeRunner run;
  run.answer = [](const std::string& c) {
    // The encoded text is broken over two lines, "hel" and "lo", and the newline has to be dropped
    // before decoding. This test comes before the general one, which would match the same command.
    if (c.starts_with("if [ -f '/wrapped'")) return Says("aGVs\nbG8=\n");
    // MISSING has seven characters and padded Base64 comes in fours, so no file's contents can be
    // mistaken for it.
    if (c.starts_with("if [ -f")) return Says("MISSING\n");
    // The count has a space before it and a newline after; both must be trimmed for it to read as
    // 1, meaning something was removed.
    if (c.starts_with("n=0")) return Says(" 1\n");
    return Says("no");
  };
  Host host(run);
  const Context bg = Context::Background();
  auto wrapped = host.ReadFile(bg, "/wrapped");
  ASSERT_TRUE(wrapped && *wrapped);
  EXPECT_EQ(**wrapped, "hello");
  auto absent = host.ReadFile(bg, "/absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto removed = host.Remove(bg, "/x");
  ASSERT_TRUE(removed && *removed);
  auto unit = host.RequireUnit(bg, "vyr-y.service");
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().Message(),
            "/etc/systemd/system/vyr-y.service is missing: apply the host's Nix configuration "
            "from ops/nix");
}

}  // namespace
}  // namespace steerd::fleet
