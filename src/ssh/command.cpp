/*
 * Runs a remote command over an open libssh session, feeding its input and collecting its output
 * until the channel closes, the connection fails or the context ends. RunCommand registers
 * callbacks that write into one Collected value, and polling the session makes libssh call them. A
 * second descriptor in the same poll lets the context's watcher interrupt a wait. Once the loop is
 * over, the collected state is turned into a single outcome, with the output kept even on failure.
 * The order of teardown matters: the watcher stops before the loop it wakes is destroyed, and the
 * callbacks are removed before the channel is closed.
 */
#include "ssh/command.h"

#include <fmt/core.h>
#include <libssh/callbacks.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/text.h"
#include "ssh/watch.h"

namespace steerd::ssh {
namespace {

constexpr size_t kTailBytes = 800;
constexpr size_t kWriteChunk = 32 * 1024;

// What the callbacks have seen so far. exit stays empty until a status or a signal arrives, which
// tells a missing status from exit code 0; closed and woken are what end the loops in RunCommand.
struct Collected {
  std::string out, err;
  std::optional<int> exit;
  bool closed = false;
  bool woken = false;
};

// Maps a signal name without its "SIG" prefix to its Linux number, and an unlisted name to 0. KILL
// therefore gives exit code 128 + 9 = 137, and an unknown signal plain 128.
int SignalNumber(std::string_view name) {
  static const std::map<std::string_view, int> kSignals = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},
      {"ABRT", 6},  {"BUS", 7},   {"FPE", 8},   {"KILL", 9},  {"USR1", 10},
      {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  auto it = kSignals.find(name);
  return it == kSignals.end() ? 0 : it->second;
}

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<Collected*>(user);
  (is_stderr ? c->err : c->out).append(static_cast<const char*>(data), len);
  // Returning the full length tells libssh that all bytes were consumed, so it does not offer them
  // again.
  return static_cast<int>(len);
}
void OnClose(ssh_session, ssh_channel, void* user) { static_cast<Collected*>(user)->closed = true; }
void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<Collected*>(user)->exit = status;
}
void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  // As a shell reports a command killed by a signal.
  static_cast<Collected*>(user)->exit = 128 + SignalNumber(signal ? signal : "");
}
int OnWake(socket_t fd, int, void* user) {
  // Reading resets the eventfd counter to zero. Left unread, the descriptor would stay readable
  // and each later poll would return at once.
  uint64_t n = 0;
  (void)!::read(fd, &n, sizeof n);
  static_cast<Collected*>(user)->woken = true;
  return 0;
}

// The event loop of one command: the connection and a wake-up descriptor
// the context's watcher writes to.
class Loop {
 public:
  Loop(ssh_session session, Collected& c) : session_(session) {
    // Non-blocking, so neither the write in Wake nor the read in OnWake can hang.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    ssh_event_add_fd(event_, wake_, POLLIN, OnWake, &c);
  }
  ~Loop() {
    // Both sources are taken out before the event is freed, and the descriptor is closed last,
    // when nothing polls it.
    ssh_event_remove_fd(event_, wake_);
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    ::close(wake_);
  }
  // The eventfd remembers the write, so a wake-up that comes between two polls ends the next one
  // instead of being lost.
  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // False when the connection failed.
  bool Poll(int timeout_ms) { return ssh_event_dopoll(event_, timeout_ms) != SSH_ERROR; }

 private:
  ssh_session session_;
  ssh_event event_;
  int wake_;
};

}  // namespace

// Standard error is returned whole, but standard output only by its last 800 bytes: 1000 bytes
// give "..." and the final 800. Both are trimmed first, so standard error made of blanks falls
// through to standard output, and two blank texts give an empty result.
std::string FailureOutput(std::string_view stdout_text, std::string_view stderr_text) {
  std::string_view err = TrimSpace(stderr_text);
  if (!err.empty()) return std::string(err);
  std::string_view out = TrimSpace(stdout_text);
  if (out.size() > kTailBytes) return "..." + std::string(out.substr(out.size() - kTailBytes));
  return std::string(out);
}

RunOutcome RunCommand(ssh_session session, const Context& ctx, const std::string& command,
                      std::optional<std::string_view> input) {
  RunOutcome outcome;
  // A command asked for after its caller gave up is not started at all.
  if (auto err = ctx.Err()) {
    outcome.status = Fail(err->Wrap("run remote command"));
    return outcome;
  }
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    outcome.status = Fail(Error(ssh_get_error(session)).Wrap("open ssh session"));
    if (channel != nullptr) ssh_channel_free(channel);
    return outcome;
  }
  Collected c;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &c;
  callbacks.channel_data_function = OnData;
  callbacks.channel_close_function = OnClose;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&callbacks);
  // libssh keeps the pointer, not a copy, so callbacks and c must outlive the registration.
  ssh_set_channel_callbacks(channel, &callbacks);

  std::optional<Error> failure;
  {
    Loop loop(session, c);
    // Declared after loop because its callback refers to it; the cancellation may come from
    // outside this thread, and Wake only writes to a descriptor.
    Watch watch(ctx, [&loop] { loop.Wake(); });
    auto cancelled = [&] { return c.woken || ctx.Done(); };
    if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
      failure = Error(ssh_get_error(session));
    }
    // Standard input, never more than the peer's window takes, so output
    // keeps flowing and a cancellation is seen between chunks.
    size_t sent = 0;
    while (!failure && input && sent < input->size() && !c.closed && !cancelled()) {
      uint32_t window = ssh_channel_window_size(channel);
      // A closed window reopens only when the peer's adjustment is processed, which happens inside
      // Poll. The same poll takes in output, so a command that writes before it reads further does
      // not stall both sides.
      if (window == 0) {
        if (!loop.Poll(1000)) failure = Error(ssh_get_error(session));
        continue;
      }
      // The smallest of three limits. With a window of 100000 and 40000 bytes of input, the first
      // pass sends 32768 and the second the remaining 7232.
      size_t n = std::min({static_cast<size_t>(window), kWriteChunk, input->size() - sent});
      if (ssh_channel_write(channel, input->data() + sent, static_cast<uint32_t>(n)) == SSH_ERROR) {
        // A command that ended without reading all of its input is judged
        // by its exit status, below, not by the refused write.
        if (!c.closed && !ssh_channel_is_closed(channel)) failure = Error(ssh_get_error(session));
        break;
      }
      sent += n;
    }
    // End of file is sent for an empty input too, but not when no input was given: std::nullopt
    // leaves the command's standard input open.
    if (!failure && input && !c.closed && !cancelled()) ssh_channel_send_eof(channel);
    // Waits without a time limit, so only the channel closing, a connection failure or the
    // watcher's wake-up ends it. The loop runs until the close and not just the exit status,
    // because output may still follow the status.
    while (!failure && !c.closed && !cancelled()) {
      if (!loop.Poll(-1)) failure = Error(ssh_get_error(session));
    }
    watch.Stop();
  }
  // c.out and c.err are moved from next and both locals die with this call, so libssh must not
  // reach them while the channel is being closed.
  ssh_remove_channel_callbacks(channel, &callbacks);

  outcome.result.Stdout = std::move(c.out);
  outcome.result.Stderr = std::move(c.err);
  // The context's error outranks a connection failure, which may just be its effect. A channel
  // that had already closed is still judged by its exit status, even if the context ended
  // meanwhile.
  if (auto err = ctx.Err(); err && !c.closed) {
    outcome.status = Fail(err->Wrap("run remote command"));
  } else if (failure) {
    outcome.status = Fail(failure->Wrap("run remote command"));
  } else if (!c.exit) {
    outcome.status = Fail(Error("remote command exited without exit status or exit signal")
                              .Wrap("run remote command"));
  } else if (*c.exit != 0) {
    // Set only here. In the earlier failure branches ExitCode stays 0, so callers have to look at
    // status to know whether the command succeeded.
    outcome.result.ExitCode = *c.exit;
    outcome.status = Fail(fmt::format("remote command exit {}: {}", *c.exit,
                                      FailureOutput(outcome.result.Stdout, outcome.result.Stderr)));
  }
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  return outcome;
}

}  // namespace steerd::ssh
