/*
 * Connects to nodes, directly or through a jump host, and runs commands, uploads and probes over
 * the connection. Dialing opens a socket, hands it to the handshake and stores the result in a
 * Conn that the Client owns. With a jump host there are two sessions: the target's runs over a
 * local socket pair, whose other end a pump carries through a channel of the jump session. Because
 * of this layering, closing goes from the target inwards to the jump host. After closing, further
 * commands are refused, while the host key seen can still be read.
 */
#include "ssh/service.h"

#include <fmt/core.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/host_port.h"
#include "core/text.h"
#include "ssh/command.h"
#include "ssh/handshake.h"
#include "ssh/jump_pump.h"
#include "ssh/shell.h"
#include "ssh/tar.h"
#include "ssh/tcp.h"
#include "ssh/watch.h"

namespace steerd::ssh {

// Everything one client keeps open. For a direct connection jump and pump stay empty, and closing
// them does nothing. host_key is the target's key, not the jump host's.
struct Client::Conn {
  Connection target;
  Connection jump;
  std::unique_ptr<JumpPump> pump;
  std::string host_key;

  // Closing at the end of the connection's life has no one to report to.
  ~Conn() { (void)Close(); }
  Status Close() {
    // The target's disconnect message still travels through the pump, so the target ends first.
    // The pump must be gone before the jump session is freed, since it uses that session and owns
    // a channel of it. A second call finds everything released.
    target.End();
    pump.reset();
    jump.End();
    return {};
  }
};

namespace {

using namespace std::chrono_literals;

// Prints one line, the system's name followed by kernel name and release in brackets. Where
// os-release is unreadable or sets no name, "unknown" takes its place, so the probe still
// succeeds.
constexpr std::string_view kProbeCommand =
    "if [ -r /etc/os-release ]; then . /etc/os-release; fi; printf '%s (%s)\\n' "
    "\"${PRETTY_NAME:-unknown}\" \"$(uname -sr)\"";

}  // namespace

Service::Service(std::shared_ptr<const Signer> signer, std::chrono::nanoseconds dial_timeout)
    : signer_(std::move(signer)), dial_timeout_(dial_timeout <= 0ns ? 15s : dial_timeout) {}

Result<std::unique_ptr<NodeSession>> Service::Dial(const Context& ctx, const Target& target) {
  auto client = DialClient(ctx, target);
  if (!client) return Fail(client.error());
  return std::unique_ptr<NodeSession>(std::move(*client));
}

Result<std::unique_ptr<Client>> Service::DialClient(const Context& ctx, const Target& target) {
  if (TrimSpace(target.Address).empty()) return Fail("node address is empty");
  if (TrimSpace(target.User).empty()) return Fail("node ssh user is empty");
  // One time limit covers the whole dial, including both hops when there is a jump host. It does
  // not apply to commands run later, which bring their own context.
  Context bounded = Context::WithTimeout(ctx, dial_timeout_);
  // Cancels the derived context on every return path, so its timer does not outlive the dial.
  struct Release {
    Context& c;
    ~Release() { c.Cancel(); }
  } release{bounded};
  if (target.Jump) return DialJumped(bounded, target);

  const std::string address = DialAddress(target);
  auto fd = DialTCP(bounded, address);
  if (!fd) return Wrap(fd.error(), fmt::format("dial {}", address));
  HandshakeSpec spec{std::string(TrimSpace(target.User)), target.HostKey, address, signer_.get()};
  auto conn = std::make_unique<Client::Conn>();
  // Handshake takes the descriptor over and closes it on failure, so there is nothing to close
  // here.
  auto session = Handshake(bounded, *fd, spec, conn->host_key);
  if (!session) return Wrap(session.error(), fmt::format("ssh handshake with {}", address));
  // Copies the handles. Connection does not close itself, so conn becomes the one that ends them.
  conn->target = *session;
  return std::make_unique<Client>(std::move(conn));
}

Result<std::unique_ptr<Client>> Service::DialJumped(const Context& ctx, const Target& target) {
  const Target& jump = *target.Jump;
  if (TrimSpace(jump.Address).empty()) return Fail("jump host address is empty");
  if (TrimSpace(jump.User).empty()) return Fail("jump host ssh user is empty");
  const std::string jump_address = DialAddress(jump);
  // Nothing records what a jump host presents, so without a pin any key
  // would be accepted on every connection.
  if (TrimSpace(jump.HostKey).empty()) {
    return Fail(fmt::format(
        "jump host {} has no pinned host key; probe it as a node first so its key is pinned",
        jump_address));
  }
  auto jump_fd = DialTCP(ctx, jump_address);
  if (!jump_fd) return Wrap(jump_fd.error(), fmt::format("dial jump host {}", jump_address));
  // Filled because Handshake reports it, but not used further: the key has already been matched
  // against the pin.
  std::string jump_key;
  HandshakeSpec jump_spec{std::string(TrimSpace(jump.User)), jump.HostKey, jump_address,
                          signer_.get()};
  auto jump_session = Handshake(ctx, *jump_fd, jump_spec, jump_key);
  if (!jump_session) {
    return Wrap(jump_session.error(), fmt::format("ssh handshake with jump host {}", jump_address));
  }
  // From here on conn owns the jump connection, so each early return below closes it through the
  // destructor.
  auto conn = std::make_unique<Client::Conn>();
  conn->jump = *jump_session;

  const std::string address = DialAddress(target);
  auto forward_to = SplitHostPort(address);
  if (!forward_to) {
    return Wrap(forward_to.error(), fmt::format("dial {} via jump host {}", address, jump_address));
  }
  const std::string& host = forward_to->host;
  // An address without a port is forwarded to 22.
  const int port = forward_to->port.empty() ? 22 : std::stoi(forward_to->port);
  ssh_channel channel = ssh_channel_new(conn->jump.session);
  int pair[2] = {-1, -1};
  Status forwarded;
  {
    // Opening the channel blocks on the jump host; the context still bounds it.
    Watch watch(ctx, [fd = *jump_fd] { ::shutdown(fd, SHUT_RDWR); });
    if (channel == nullptr ||
        ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
      forwarded = Fail(ssh_get_error(conn->jump.session));
    }
    watch.Stop();
  }
  if (auto err = ctx.Err(); err && !forwarded) forwarded = Fail(*err);
  // libssh needs a descriptor to talk over, and a channel is not one, so a socket pair stands
  // between them: pair[0] for the pump, pair[1] for the target's session.
  if (forwarded && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    forwarded = Fail(std::strerror(errno));
  }
  if (!forwarded) {
    // No pump exists yet, so the channel is freed here, before conn's destructor frees the session
    // it belongs to.
    if (channel != nullptr) ssh_channel_free(channel);
    return Wrap(forwarded.error(), fmt::format("dial {} via jump host {}", address, jump_address));
  }
  // The pump now owns the channel and pair[0], and its thread uses the jump session, so this
  // thread must leave that session alone. It has to run before the next handshake, whose bytes
  // travel through it.
  conn->pump = std::make_unique<JumpPump>(conn->jump.session, channel, pair[0]);

  HandshakeSpec spec{std::string(TrimSpace(target.User)), target.HostKey, address, signer_.get()};
  // The handshake runs end to end with the target through the tunnel, so the target's own key is
  // checked against its own pin.
  auto session = Handshake(ctx, pair[1], spec, conn->host_key);
  if (!session) {
    return Wrap(session.error(),
                fmt::format("ssh handshake with {} via jump host {}", address, jump_address));
  }
  conn->target = *session;
  return std::make_unique<Client>(std::move(conn));
}

ProbeOutcome Service::Probe(const Context& ctx, const Target& target) {
  ProbeOutcome out;
  auto client = DialClient(ctx, target);
  if (!client) {
    out.status = Fail(client.error());
    return out;
  }
  auto run = (*client)->Run(ctx, std::string(kProbeCommand));
  (void)(*client)->Close();
  // The key is kept by the client after Close and is reported even when the command failed. If
  // dialing failed there is no client, and only the status is set.
  out.info.HostKey = (*client)->PresentedHostKey();
  if (!run.status) {
    out.status = run.status;
    return out;
  }
  out.info.Version = std::string(TrimSpace(run.result.Stdout));
  return out;
}

Client::Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
// Defined here, where Conn is a complete type, as deleting it through the unique_ptr requires.
Client::~Client() = default;

RunOutcome Client::Run(const Context& ctx, const std::string& command) {
  // Close clears the session pointer, so a call after it gets an error instead of using a freed
  // session.
  if (conn_->target.session == nullptr) {
    return {{}, Fail("run remote command: connection is closed")};
  }
  return RunCommand(conn_->target.session, ctx, command, std::nullopt);
}

Status Client::UploadFS(const Context& ctx, const FileTree& tree, const std::string& dir) {
  // The whole archive is built before anything is sent, so a tree that cannot be read leaves the
  // node untouched.
  auto archive = TarFS(tree);
  if (!archive) return Fail(archive.error());
  if (conn_->target.session == nullptr) return Fail("run remote command: connection is closed");
  const std::string quoted = ShellQuote(dir);
  // The archive is the command's standard input and must stay alive during the call. The directory
  // is created first, and tar does not run if that fails. Files already there that the tree does
  // not contain are left in place.
  auto out = RunCommand(conn_->target.session, ctx,
                        fmt::format("mkdir -p {0} && tar -x -C {0}", quoted), *archive);
  if (!out.status)
    return Wrap(out.status.error(), fmt::format("upload embedded bundle to {}", dir));
  return {};
}

std::string Client::PresentedHostKey() const { return conn_->host_key; }

Status Client::Close() { return conn_->Close(); }

}  // namespace steerd::ssh
