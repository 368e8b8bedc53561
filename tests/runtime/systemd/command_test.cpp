/*
 * Runs real shell scripts and small programs through ExecCommander and checks what comes back:
 * standard output on success, or an error that names the command, how it ended and its standard
 * error. Other tests end a run through its context, from a second thread or by a timeout, and
 * check the error kind and that processes are really gone. The helpers that build systemd command
 * lines and merge environments are checked by value alone. Some tests change state of the whole
 * process, such as environment variables, open descriptors or the SIGCHLD handler, which matters
 * to whatever runs beside them.
 */
#include "runtime/systemd/command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/runtime/temp_dir.h"

using steerd::Context;
using steerd::ErrorKind;
using steerd::Status;
using namespace steerd::runtime::systemd;
using ::testing::HasSubstr;

namespace {

// Running, not merely a zombie waiting for whoever reaps orphans.
bool Alive(pid_t pid) {
  // The line reads like "1234 (sleep) S 1". The program name may itself hold parentheses or
  // spaces, so the search starts from the last closing one; here that is at 11 and the state
  // letter at 13. Text without a parenthesis counts as not alive.
  const std::string stat = steerd::testing::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Leaves the environment unset, so the script inherits that of the test process, and sets no sink,
// so its output is collected.
Command Sh(std::string script) { return Command{"sh", {"-c", std::move(script)}, {}, {}}; }

TEST(ExecCommanderTest, CollectsOutputAndReportsFailuresWithFlattenedStderr) {
  ExecCommander exec;
  // The noise on standard error is dropped when the run succeeds.
  auto ok = exec.Run(Context::Background(), Sh("printf 'one\\ntwo'; echo noise >&2"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "one\ntwo");

  auto failed = exec.Run(Context::Background(),
                         Sh("echo out; printf ' first\\n\\n  second  \\n' >&2; exit 3"));
  ASSERT_FALSE(failed);
  // The message is the command line, the status and then standard error with its white space runs
  // joined: " first", an empty line and "  second  " become "first second". What the script wrote
  // to standard output is not added.
  EXPECT_EQ(failed.error().Message(),
            "sh -c echo out; printf ' first\\n\\n  second  \\n' >&2; exit 3: exit status 3: "
            "first second");

  // The shell sends the signal to itself, so the process ends by a signal and has no exit status
  // to report.
  auto signalled = exec.Run(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_FALSE(signalled);
  EXPECT_THAT(signalled.error().Message(), HasSubstr(": signal: TERM"));

  auto missing = exec.Run(Context::Background(), Command{"steerd-no-such-program", {"x"}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("steerd-no-such-program x: exec: "));
}

TEST(ExecCommanderTest, EnvironmentReplacesTheDaemonsWholly) {
  ExecCommander exec;
  ::setenv("STEERD_COMMANDER_PROBE", "inherited", 1);
  auto inherited = exec.Run(Context::Background(), Sh("echo -n $STEERD_COMMANDER_PROBE"));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(*inherited, "inherited");

  Command cmd{"env", {}, std::vector<std::string>{"ONLY=this"}, {}};
  auto replaced = exec.Run(Context::Background(), cmd);
  // One line of output proves that nothing was inherited, not even the variable set above.
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(*replaced, "ONLY=this\n");
}

TEST(ExecCommanderTest, StreamsStdoutToTheSink) {
  ExecCommander exec;
  std::string streamed;
  // This prints 108,894 bytes, more than the 64 KiB a Linux pipe holds by default, so the sink has
  // to be fed while the program is still running.
  Command cmd = Sh("seq 1 20000");
  cmd.stdout_sink = [&](std::string_view b) -> steerd::Status {
    streamed.append(b);
    return {};
  };
  auto r = exec.Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  // What went to the sink is not collected a second time.
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(streamed.starts_with("1\n2\n"));
  EXPECT_TRUE(streamed.ends_with("\n20000\n"));

  // The same command with a sink that fails: its error becomes the error of the run, though the
  // program itself did nothing wrong.
  cmd.stdout_sink = [](std::string_view) -> steerd::Status { return steerd::Fail("disk full"); };
  auto sink_failed = exec.Run(Context::Background(), cmd);
  ASSERT_FALSE(sink_failed);
  EXPECT_THAT(sink_failed.error().Message(), HasSubstr("disk full"));
}

TEST(ExecCommanderTest, EndingTheContextKillsTheProcess) {
  ExecCommander exec;
  auto ctx = Context::WithCancel(Context::Background());
  // Run blocks this thread, so the cancel has to come from another one. The pause gives the shell
  // time to start its child and write the pid file.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipe too; the run must not wait for it, and it
  // ends with the process that started it.
  steerd::testing::TempDir dir;
  const std::string pid_file = dir / "grandchild";
  // The shell starts a sleep in the background, writes down its pid and waits, so two processes
  // hold the output pipe when the cancel comes.
  auto r = exec.Run(ctx, Sh("sleep 30 & echo $! > " + pid_file + "; wait"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const pid_t grandchild = std::stoi(steerd::testing::ReadWholeFile(pid_file));
  // A killed process may take a moment to disappear, so this polls for up to 100 * 20 ms, two
  // seconds, before the check.
  for (int i = 0; i < 100 && Alive(grandchild); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Alive(grandchild)) << "the grandchild outlived the cancelled run";

  // One that closed its output first is killed all the same.
  auto quiet = Context::WithCancel(Context::Background());
  std::thread quiet_canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quiet.Cancel();
  });
  // Both outputs reach their end at once while the shell sleeps on. A run that stopped watching
  // the context after the end of output would wait the full 30 seconds.
  auto q = exec.Run(quiet, Sh("exec >&- 2>&-; sleep 30"));
  quiet_canceller.join();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(ErrorKind::kCanceled)) << q.error().Message();
  // The clock still counts from the first run, so the limit is wider here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ExecCommanderTest, AStopSignalLetsTheProgramCleanUpBeforeTheGroupIsKilled) {
  struct Case {
    std::string name;
    std::string script;  // $1: the file a clean-up writes
    bool cleans_up;
  };
  // The first script's trap ends its sleep, writes the marker and exits; it must kill the sleep
  // itself, as a background job of a non-interactive shell ignores SIGINT. The second ignores the
  // signal, and so does its child, so the group has to be killed once the grace is over.
  const std::vector<Case> cases = {
      {"handles it", "trap 'kill $!; echo done > \"$1\"; exit 130' INT; sleep 30 & wait", true},
      {"ignores it", "trap '' INT; sleep 30 & wait", false},
  };
  for (const auto& c : cases) {
    steerd::testing::TempDir dir;
    const std::string marker = dir / "cleaned";
    ExecCommander exec;
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    // After the script, "sh" becomes $0 and the marker path $1.
    Command cmd{"sh", {"-c", c.script, "sh", marker}, {}, {}};
    cmd.stop_signal = SIGINT;
    // For the script that ignores the signal the run should take about 200 + 500 ms, far below
    // both the limit of five seconds and the sleep of 30.
    cmd.stop_grace = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    auto r = exec.Run(ctx, cmd);
    canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << c.name << ": " << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(std::filesystem::exists(marker), c.cleans_up) << c.name;
  }
}

// A child of the runner may outlive the daemon (a long restic run after a
// kill); whatever the daemon holds open, close-on-exec or not, must not go
// with it, or the child keeps the daemon's ports and files.
TEST(ExecCommanderTest, ChildrenGetOnlyTheirStandardStreams) {
  // The descriptors are opened without close-on-exec, so a plain fork and exec would pass them on.
  // The text is there to name a descriptor in the failure message.
  struct Open {
    std::string what;
    int fd = -1;
  };
  std::vector<Open> held;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  held.push_back({"pipe read end", p[0]});
  held.push_back({"pipe write end", p[1]});
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  held.push_back({"listening socket", listener});
  const int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  held.push_back({"file", file});

  std::string script;
  for (const auto& h : held) {
    // The child prints the number of a descriptor it finds open in its own /proc entry, so empty
    // output means that none came through.
    script +=
        "[ -e /proc/$$/fd/" + std::to_string(h.fd) + " ] && echo " + std::to_string(h.fd) + "; ";
  }
  ExecCommander exec;
  // The closing "true" keeps the exit status at zero; otherwise a last descriptor that is rightly
  // absent would make the run fail.
  auto out = exec.Run(Context::Background(), Sh(script + "true"));
  ASSERT_TRUE(out) << out.error().Message();
  std::string names;
  for (const auto& h : held) {
    // The descriptors are closed after the child has run, as they must be open when it is started.
    names += std::to_string(h.fd) + ": " + h.what + "; ";
    ::close(h.fd);
  }
  EXPECT_EQ(*out, "") << "descriptors that reached the child (of " << names << ")";
  // The three standard streams still do.
  auto streams = exec.Run(Context::Background(),
                          Sh("for f in 0 1 2; do [ -e /proc/$$/fd/$f ] && printf $f; done"));
  ASSERT_TRUE(streams) << streams.error().Message();
  EXPECT_EQ(*streams, "012");
}

// Failure texts end up in rows of the control database, which hold only
// valid UTF-8: the long standard error is cut between characters, at its
// head and at its tail, and bytes that are no text are replaced.
TEST(ExecCommanderTest, StandardErrorIsValidTextCutBetweenCharacters) {
  ExecCommander exec;
  // 80,002 bytes: both cuts at 32 KiB fall inside a two-byte character.
  auto cut = exec.Run(Context::Background(),
                      Sh("printf x >&2; yes '\303\251' | tr -d '\\n' | head -c 80000 >&2; "
                         "printf y >&2; exit 1"));
  ASSERT_FALSE(cut);
  // The input is x, 40,000 two-byte characters and y. Of the first 32,768 bytes, one is the x,
  // which leaves room for 16,383 whole characters and one odd byte that must be dropped. The tail
  // mirrors this with the y.
  std::string run(16383 * 2, '\0');
  for (size_t i = 0; i < run.size(); i += 2) run.replace(i, 2, "\xC3\xA9");
  const std::string& message = cut.error().Message();
  EXPECT_TRUE(message.ends_with(": exit status 1: x" + run + " ... " + run + "y"))
      << message.substr(0, 200);

  auto invalid = exec.Run(Context::Background(), Sh("printf 'a\\377b\\303' >&2; exit 1"));
  ASSERT_FALSE(invalid);
  // The byte 0xFF becomes the replacement character, and the lone first byte of a character at the
  // end is dropped. The literal is split because the b would otherwise be read as part of the hex
  // escape.
  EXPECT_TRUE(
      invalid.error().Message().ends_with(": exit status 1: a\xEF\xBF\xBD"
                                          "b"))
      << invalid.error().Message();
}

// A run whose exit status cannot be collected (another part of the process
// reaps children) has not been seen to succeed.
TEST(ExecCommanderTest, AWaitThatFailsIsAFailure) {
  struct sigaction ignore {
  }, before{};
  // With SIGCHLD ignored the kernel reaps children by itself, so waiting for one fails and the
  // status 3 is lost.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  ExecCommander exec;
  auto failed = exec.Run(Context::Background(), Sh("exit 3"));
  // The streaming form is tried as well, as it too must not take a lost status for success.
  auto streamed = exec.Run(
      Context::Background(),
      Command{"sh", {"-c", "exit 3"}, {}, [](std::string_view) { return steerd::Status{}; }});
  ::sigaction(SIGCHLD, &before, nullptr);
  // The former handler is put back before the first check, since a failed ASSERT leaves the test
  // at once and later tests need their exit statuses.
  ASSERT_FALSE(failed) << "a run without an exit status reported success";
  EXPECT_THAT(failed.error().Message(), HasSubstr("sh -c exit 3: wait: "));
  ASSERT_FALSE(streamed) << "a streaming run without an exit status reported success";
  EXPECT_THAT(streamed.error().Message(), HasSubstr("sh -c exit 3: wait: "));
}

TEST(SystemdCommandTest, UserScopePutsUserFirst) {
  EXPECT_EQ(SystemdCommand("user", "systemctl", {"show", "x"}).args,
            (std::vector<std::string>{"--user", "show", "x"}));
  // The scope must match "user" exactly; another case, a leading space or an empty string adds no
  // flag.
  for (std::string scope : {"system", "", "User", " user"}) {
    auto cmd = SystemdCommand(scope, "journalctl", {"-u", "x"});
    EXPECT_EQ(cmd.path, "journalctl");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-u", "x"})) << scope;
    EXPECT_FALSE(cmd.env.has_value());
    EXPECT_FALSE(cmd.stdout_sink);
  }
}

TEST(SystemdCommandTest, RunWithoutCommanderRunsNothing) {
  // A null commander gives an error and is not called.
  auto r = RunSystemd(Context::Background(), nullptr, SystemdCommand("system", "systemctl", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "systemd commander is not configured");
}

TEST(SystemdCommandTest, PropertySecondsCutsTheFraction) {
  using namespace std::chrono_literals;
  // 1.9 seconds becomes 1, not 2.
  EXPECT_EQ(PropertySeconds("TimeoutStartSec", 1900ms), "--property=TimeoutStartSec=1");
  EXPECT_EQ(PropertySeconds("RuntimeMaxSec", 0ms), "--property=RuntimeMaxSec=0");
  EXPECT_EQ(PropertySeconds("RuntimeMaxSec", 90s), "--property=RuntimeMaxSec=90");
}

TEST(FlattenOutputTest, JoinsWhiteSpaceRuns) {
  EXPECT_EQ(FlattenOutput("  a\n\tb  c \r\n"), "a b c");
  EXPECT_EQ(FlattenOutput(""), "");
}

TEST(ExecCommanderTest, StreamsCollectsAndKills) {
  ExecCommander ex;
  auto ctx = Context::Background();
  // Fields left out at the end of a Command take their defaults: inherited environment and
  // collected output.
  auto out = ex.Run(ctx, {"sh", {"-c", "printf 'a  b'; printf 'oops\\n  more' >&2; exit 3"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "sh -c printf 'a  b'; printf 'oops\\n  more' >&2; exit 3: "
            "exit status 3: oops more");
  auto missing = ex.Run(ctx, {"steerd-no-such-program", {"x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "steerd-no-such-program x: exec: No such file or directory");

  std::string streamed;
  auto ok = ex.Run(ctx, {"sh", {"-c", "echo hi"}, std::nullopt, [&](std::string_view c) {
                           streamed.append(c);
                           return Status{};
                         }});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "");
  EXPECT_EQ(streamed, "hi\n");

  auto env = ex.Run(ctx, {"sh", {"-c", "echo $ONLY"}, std::vector<std::string>{"ONLY=this"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "this\n");

  // A deadline gives the kind kDeadline, where an explicit cancel gives kCanceled, so callers can
  // tell the two apart.
  auto short_ctx = Context::WithTimeout(ctx, std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto killed = ex.Run(short_ctx, {"sleep", {"30"}});
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is(ErrorKind::kDeadline));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MergeEnvTest, LaterNamesReplaceInPlaceAndNewOnesFollow) {
  // A and B change their values but keep their places, C stays, and D is added at the end. The
  // second D replaces the first where it stands, so a name appears once.
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "C=3"}, {"B=two", "D=4", "A=one", "D=four"}),
            (std::vector<std::string>{"A=one", "B=two", "C=3", "D=four"}));
  EXPECT_EQ(MergeEnv({}, {"EMPTY=", "EMPTY=x"}), (std::vector<std::string>{"EMPTY=x"}));
  ::setenv("STEERD_MERGE_PROBE", "process", 1);
  const auto env = MergeEnv(ProcessEnv(), {"STEERD_MERGE_PROBE=extra"});
  EXPECT_THAT(env, ::testing::Contains("STEERD_MERGE_PROBE=extra"));
  // The old value must be gone, not merely followed by the new one, as a program may take the
  // first match.
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("STEERD_MERGE_PROBE=process")));
}

}  // namespace
