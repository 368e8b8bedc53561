#pragma once

// A session of its own that hears notifications on one channel. It stays
// outside every pool, because a listening session must stay open.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::dbx {

class ChannelListener {
 public:
  // Connects (bounded by 5 seconds, so a caller that stops never waits long
  // for an unreachable server) and listens on the channel. The error carries
  // the driver's text.
  static Result<std::unique_ptr<ChannelListener>> Open(const std::string& dsn,
                                                       std::string_view channel);
  ~ChannelListener();
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;

  // Waits at most the timeout and answers the payloads of the notifications
  // that arrived, oldest first (often none). Fails once the connection is
  // lost; the listener is of no further use then.
  Result<std::vector<std::string>> Wait(std::chrono::milliseconds timeout);

 private:
  struct Session;
  explicit ChannelListener(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace steerd::dbx
