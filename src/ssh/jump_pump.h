#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <thread>

namespace steerd::ssh {

// Carries a forwarded channel of the jump host's connection to one end of a
// local socket pair, whose other end the target's session uses as its
// socket. The pump is the only user of the jump session while it runs.
class JumpPump {
 public:
  // Takes the channel; the jump session stays the caller's.
  JumpPump(ssh_session jump, ssh_channel channel, int local_fd);
  ~JumpPump() { Stop(); }
  JumpPump(const JumpPump&) = delete;
  JumpPump& operator=(const JumpPump&) = delete;

  // Ends the pump, frees the channel and closes the local end.
  void Stop();

 private:
  void Loop();

  ssh_session jump_;
  ssh_channel channel_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace steerd::ssh
