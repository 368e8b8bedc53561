/*
 * Turns a connected socket into an authenticated SSH session whose host key has been compared with
 * a pin, and takes such a connection apart again. Handshake owns the socket from the moment it is
 * called and closes everything through End on each failure. The host key is checked before the
 * node key is used, so a mismatched host never gets an authentication attempt. Connection has no
 * destructor, so copies are plain handles and exactly one of them should be ended.
 */
#include "ssh/handshake.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/host_port.h"
#include "core/text.h"
#include "crypto/hmac.h"
#include "ssh/keys.h"
#include "ssh/tcp.h"
#include "ssh/watch.h"

namespace steerd::ssh {

Status CheckHostKey(std::string_view pinned, std::string_view presented, std::string_view dialed) {
  std::string_view pin = TrimSpace(pinned);
  // An empty or blank pin accepts whatever key was presented; callers that need a pin must insist
  // on one themselves.
  if (pin.empty()) return {};
  if (crypto::ConstantTimeEqual(pin, presented)) return {};
  return Fail(fmt::format(
      "host key mismatch for {}: pinned {}, host presented {}; if the host was rebuilt, clear its "
      "pinned key deliberately before reconnecting",
      dialed, Fingerprint(pin), Fingerprint(presented)));
}

void Connection::End() {
  // The session goes first, while its socket is still open, so the disconnect message can be sent.
  if (session != nullptr) {
    ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
  }
  struct stat st {};
  // The duplicate shares device and inode with fd. If the library has closed it and the number now
  // belongs to another file, the pair differs and the number is left alone. fd is closed only
  // afterwards: while it is open, its inode cannot pass to a new socket. The reset values make a
  // second End harmless.
  if (lib_fd >= 0 && ::fstat(lib_fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
    ::close(lib_fd);
  }
  lib_fd = -1;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Connection> Handshake(const Context& ctx, int fd, const HandshakeSpec& spec,
                             std::string& presented) {
  Connection conn;
  conn.fd = fd;
  struct stat st {};
  conn.lib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  conn.session = conn.lib_fd >= 0 && ::fstat(fd, &st) == 0 ? ssh_new() : nullptr;
  if (conn.session == nullptr) {
    conn.End();
    return Fail("cannot allocate an ssh session");
  }
  conn.dev = st.st_dev;
  conn.ino = st.st_ino;
  ssh_session session = conn.session;
  auto fail = [&](Error e) -> Result<Connection> {
    conn.End();
    return Fail(std::move(e));
  };
  // Nothing from ssh_config files may change where or how this connects.
  bool no = false;
  long timeout_s = 15;
  if (auto left = ctx.Remaining()) {
    // Whole seconds rounded down plus one: 2.4 s left gives 3. The library's own timeout then does
    // not fire ahead of the context's deadline. Without a deadline it is 15 seconds.
    timeout_s = std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1;
  }
  auto dialed = SplitHostPort(spec.dialed);
  if (!dialed) return fail(dialed.error());
  const std::string& host = dialed->host;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // Given a descriptor, libssh speaks over that socket instead of opening a connection itself.
  ssh_options_set(session, SSH_OPTIONS_FD, &conn.lib_fd);
  ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(session, SSH_OPTIONS_USER, spec.user.c_str());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_s);

  Status outcome;
  {
    // A blocking libssh call ends when its socket is shut down.
    Watch watch(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
    if (ssh_connect(session) != SSH_OK) {
      outcome = Fail(ssh_get_error(session));
    } else {
      ssh_key key = nullptr;
      if (ssh_get_server_publickey(session, &key) != SSH_OK) {
        outcome = Fail(ssh_get_error(session));
      } else {
        // Recorded before the check, so the caller learns the key even when it is refused.
        presented = AuthorizedKey(key);
        ssh_key_free(key);
        outcome = CheckHostKey(spec.pinned, presented, spec.dialed);
      }
      if (outcome) {
        int rc = ssh_userauth_publickey(session, nullptr, spec.signer->Raw());
        if (rc != SSH_AUTH_SUCCESS) {
          outcome = Fail(fmt::format("unable to authenticate as {} with the node key: {}",
                                     spec.user, ssh_get_error(session)));
        }
      }
    }
    // Stopped before anything closes fd, because the callback holds that number and could
    // otherwise shut down an unrelated socket.
    watch.Stop();
  }
  // A shutdown by the watcher surfaces as a socket error from libssh, so the context's error is
  // reported in its place.
  if (auto err = ctx.Err(); err && !outcome) return fail(*err);
  if (!outcome) return fail(outcome.error());
  return conn;
}

}  // namespace steerd::ssh
