/*
 * Copies bytes both ways between an SSH channel and a local socket on a thread of its own. Each
 * pass of the loop moves what it can without blocking, and sleeps in poll only when neither
 * direction advanced. End of data is passed on separately for each direction, and the loop
 * finishes when both are done, when either side fails or when a stop is requested. The channel and
 * the descriptor are released by Stop, after the thread has been joined.
 */
#include "ssh/jump_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace steerd::ssh {
namespace {

// Enough in flight toward the target to keep the link busy; beyond it the
// pump stops reading the channel, so the jump host's window applies.
constexpr size_t kMaxPending = 1 << 20;
// The most one read takes from either side in a pass, so a busy direction cannot keep the other
// waiting for long.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

// One thread serves both directions, so the socket must not block: a full or empty socket would
// otherwise halt the opposite flow. The thread starts last, when the members it reads are set.
JumpPump::JumpPump(ssh_session jump, ssh_channel channel, int local_fd)
    : jump_(jump), channel_(channel), fd_(local_fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

void JumpPump::Stop() {
  // The thread uses channel_ and fd_ without a lock, so it has to be joined before either is
  // released. The cleared members let the destructor call Stop again after an explicit call.
  if (thread_.joinable()) {
    stop_.store(true);
    thread_.join();
  }
  if (channel_ != nullptr) {
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void JumpPump::Loop() {
  std::string to_local;
  std::string buf(kChunk, '\0');
  bool remote_eof = false, local_eof = false, local_shut = false;
  const int jump_fd = ssh_get_fd(jump_);
  while (!stop_.load()) {
    bool progressed = false;
    // Channel toward the local end.
    if (!remote_eof && to_local.size() < kMaxPending) {
      int n = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), 0);
      if (n == SSH_ERROR) break;
      if (n > 0) {
        to_local.append(buf.data(), static_cast<size_t>(n));
        progressed = true;
      } else if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
        remote_eof = true;
      }
    }
    if (!to_local.empty()) {
      ssize_t w = ::send(fd_, to_local.data(), to_local.size(), MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (w > 0) {
        // A send may take only part of the buffer; the rest stays at the front and keeps its
        // order.
        to_local.erase(0, static_cast<size_t>(w));
        progressed = true;
      }
    }
    // Waits for the buffer to drain, so the reader gets the last bytes before the end. Only the
    // writing half is shut, as data may still flow the other way.
    if (remote_eof && to_local.empty() && !local_shut) {
      ::shutdown(fd_, SHUT_WR);
      local_shut = true;
    }
    // The local end toward the channel, no more than the window takes.
    const uint32_t window = local_eof ? 0 : ssh_channel_window_size(channel_);
    if (!local_eof && window > 0) {
      // With a window of 1000 at most 1000 bytes are read; with none, data stays in the socket and
      // its writer is slowed down in turn.
      ssize_t r = ::recv(fd_, buf.data(), std::min<size_t>(buf.size(), window), 0);
      if (r == 0) {
        ssh_channel_send_eof(channel_);
        local_eof = true;
        progressed = true;
      } else if (r > 0) {
        if (ssh_channel_write(channel_, buf.data(), static_cast<uint32_t>(r)) == SSH_ERROR) break;
        progressed = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (local_eof && local_shut) break;
    // Skips the poll after progress, since libssh may already hold decrypted data that no longer
    // shows as readable on the socket.
    if (progressed) continue;
    pollfd fds[2] = {{jump_fd, POLLIN, 0}, {fd_, 0, 0}};
    if (!to_local.empty()) fds[1].events |= POLLOUT;
    // Readability is asked for only while the window is open; otherwise unread local data would
    // wake each poll at once and the loop would spin. The 50 ms limit bounds how long a stop
    // request goes unnoticed.
    if (!local_eof && window > 0) fds[1].events |= POLLIN;
    ::poll(fds, 2, 50);
  }
  // The target's session sees its socket end.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace steerd::ssh
