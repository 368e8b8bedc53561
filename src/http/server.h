#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/message.h"

namespace steerd::http {

struct ServerOptions {
  // How long a client may take to send a request's header, counted from the
  // moment the server waits for it (so it also bounds idle keep-alive).
  std::chrono::milliseconds read_header_timeout{10'000};
  // How long one read of the body or one write of the answer may stall.
  std::chrono::milliseconds body_read_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // The request line and header fields together.
  size_t max_header_bytes = 1 << 20;
  // The body limit every request starts with; a handler may set its own.
  uint64_t max_body_bytes = 32ull << 20;
  // Tasks that wait for requests and run their handlers; a handler may
  // block (on the database, on its body) and then holds one of them. Idle
  // keep-alive connections hold none.
  int workers = 32;
};

// An HTTP/1.1 server: one handler on any number of listening addresses.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds an address ("127.0.0.1:8080", "[::1]:0", ":8080" for every
  // address); serving begins at Start. Fails with the operating system's
  // reason, e.g. "listen tcp 127.0.0.1:8080: address already in use".
  Status Listen(std::string_view address);
  // The bound addresses as "ip:port", in Listen order (useful with port 0).
  std::vector<std::string> Addresses() const;
  // Starts accepting on every bound address.
  void Start();
  // Stops accepting, closes idle connections and waits for running requests
  // until the deadline; then closes what is left. Fails when requests were
  // still running at the deadline, saying how many.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace steerd::http
