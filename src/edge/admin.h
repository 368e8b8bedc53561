#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace steerd::httpclient {
class Client;
}

namespace steerd::edge {

// The edge's admin API over its unix socket.
class CaddyAdmin {
 public:
  explicit CaddyAdmin(std::string socket);
  virtual ~CaddyAdmin();

  // Replaces the edge's whole configuration with the document.
  virtual Status Load(const Context& ctx, const std::string& document);

  // One admin request; a body is sent as JSON. Answers the response body
  // (at most 8 MiB of it) for a 2xx status; any other status fails with the
  // edge's own explanation.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                         const std::string* body = nullptr);

  const std::string& Socket() const { return socket_; }

 private:
  std::string socket_;
  // Made on first use and kept: one connection setup path for every load.
  std::unique_ptr<httpclient::Client> http_;
};

}  // namespace steerd::edge
