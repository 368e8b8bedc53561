#pragma once

#include <chrono>
#include <functional>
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
  // How long a request's whole body may take to arrive, counted from the end
  // of its header: a trickle of bytes does not extend it.
  std::chrono::milliseconds body_read_timeout{60'000};
  // How long the client may take to accept each piece of the answer.
  std::chrono::milliseconds write_timeout{60'000};
  // The request line and header fields together.
  size_t max_header_bytes = 1 << 20;
  // The body limit every request starts with; a handler may set its own.
  uint64_t max_body_bytes = 32ull << 20;
  // Handler threads, and so handlers that may run at once; zero: one per
  // core this process may run on, at least four. A request reaches one only
  // once its whole body has arrived, so slow or idle clients hold none; a
  // handler may block (on the database) and then holds one.
  int workers = 0;
  // Event loops, each a thread of its own, that accept connections and move
  // bytes, so that I/O goes on while every handler is busy; zero: one per
  // core this process may run on.
  int io_threads = 0;
  // Picks requests whose handler answers at once without blocking (liveness
  // probes): they run on the connection's own task and so never wait behind
  // busy workers.
  std::function<bool(const Request&)> direct;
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
