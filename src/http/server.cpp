#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/host_port.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/server_impl.h"

namespace steerd::http {
namespace {

Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Wrap(split.error(), fmt::format("listen tcp {}", address));
  if (split->port.empty()) {
    return Fail(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host = split->host.empty() ? "0.0.0.0" : std::move(split->host);
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, split->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("listen tcp {}: {}", address, ec ? ErrorText(ec) : "no address"));
  }
  return results.begin()->endpoint();
}

// Runs an I/O loop until it is stopped; a throwing completion handler ends
// its own connection (its owner is released while unwinding), never the
// process.
thread_local bool t_io_task = false;

void RunLoop(asio::io_context& ioc) {
  t_io_task = true;
  // A file answer goes out by sendfile, which cannot be told not to raise
  // SIGPIPE as a send can: a client gone mid-file, its reset already read
  // by the loop, would end the process wherever nothing ignores the
  // signal. Blocked here, on the threads that send files, it only stays
  // pending, and the send fails with EPIPE like any other.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Logf("http: connection ended by an internal error: {}", e.what());
    }
  }
}

}  // namespace

bool OnIoTask() { return t_io_task; }

std::string EndpointText(const tcp::endpoint& e) {
  return JoinHostPort(e.address().to_string(), e.port());
}

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opts(std::move(o)),
      bodies({.capacity = opts.max_buffered_body_bytes,
              .kept_for_trusted = opts.operator_body_bytes,
              .per_party = opts.max_body_bytes_per_party,
              .anonymous = opts.anonymous_body_bytes,
              .per_anonymous_party = opts.max_anonymous_body_bytes_per_sender,
              .waiters_per_party = opts.max_waiting_requests_per_party}),
      headers({.capacity = opts.max_unfinished_header_bytes,
               .kept_for_front = opts.front_unfinished_header_bytes,
               .per_sender = opts.max_unfinished_header_bytes_per_address}),
      handlers(HandlerRooms(opts)),
      anonymous_handlers(HandlerRooms(opts).anonymous > 0),
      streams(
          {.capacity = HandlerShare(opts.max_streamed_bodies, opts),
           .per_party = static_cast<uint64_t>(std::max(1, opts.max_streamed_bodies_per_party))}),
      long_requests(
          LongShare(HandlerShare(opts.max_long_requests, opts), opts.max_long_requests_per_party)),
      long_places(LongShare(static_cast<uint64_t>(std::max(0, opts.max_waiting_long_requests)),
                            opts.max_waiting_long_requests_per_party)),
      load(opts.load ? opts.load : std::make_shared<HandlerLoad>()),
      pool(WorkerCount(opts), load) {
  handlers.NoteTurnWaits([load = load](auto since) { load->SetOldestTurnWait(since); });
  int loop_count = opts.io_threads > 0 ? opts.io_threads : UsableCores();
  for (int i = 0; i < loop_count; ++i) loops.push_back(std::make_unique<Loop>());
  auto wait = std::max(opts.handler_wait_timeout, opts.body_wait_timeout);
  retry_after =
      std::to_string(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count()));
}

// Handlers end first, while the loops still carry their answers and closes;
// then the loops.
void Server::Impl::StopThreads() {
  pool.Stop();
  for (auto& loop : loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void Server::Impl::Accept(tcp::acceptor* acceptor) {
  // Each connection goes to the next loop in turn.
  acceptor->async_accept(NextLoop(), [this, acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      // Asio accepts without close-on-exec; the connection must not reach the
      // programs the daemon runs either.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      socket.set_option(tcp::no_delay(true), ec);
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        uint64_t id = ++next_id;
        conn = std::make_shared<Conn>(this, std::move(socket), id);
        conns.emplace(id, conn);
      }
      conn->Start();
      Accept(acceptor);
      return;
    }
    // Out of descriptors and the like: pause briefly instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                      std::chrono::milliseconds(50));
    timer->async_wait([this, acceptor, timer](beast::error_code) { Accept(acceptor); });
  });
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  (void)Shutdown(Clock::now());
  impl_->StopThreads();
}

Status Server::Listen(std::string_view address) {
  auto endpoint = ResolveListen(impl_->loops[0]->ioc, address);
  if (!endpoint) return Fail(endpoint.error());
  // Accepting is rare next to serving: every acceptor lives on the first loop.
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->loops[0]->ioc);
  beast::error_code ec;
  // Close-on-exec from the start: a program the daemon runs must never hold
  // its ports, or a restart after a kill finds them still bound.
  const int fd = ::socket(endpoint->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec.assign(errno, asio::error::get_system_category());
  } else {
    acceptor->assign(endpoint->protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(*endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: {}", address, ErrorText(ec)));
  std::string text = EndpointText(acceptor->local_endpoint(ec));
  std::lock_guard lock(impl_->mu);
  impl_->addresses.push_back(std::move(text));
  tcp::acceptor* raw = acceptor.get();
  impl_->acceptors.push_back(std::move(acceptor));
  if (impl_->started) asio::post(raw->get_executor(), [this, raw] { impl_->Accept(raw); });
  return {};
}

uint64_t Server::HeldBytes() const { return impl_->buffered + impl_->bodies.Taken(); }

std::vector<std::string> Server::Addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addresses;
}

void Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  for (auto& acceptor : impl_->acceptors) {
    tcp::acceptor* raw = acceptor.get();
    asio::post(raw->get_executor(), [this, raw] { impl_->Accept(raw); });
  }
  for (auto& loop : impl_->loops) {
    Loop* l = loop.get();
    l->work.emplace(l->ioc.get_executor());
    l->thread = std::thread([l] { RunLoop(l->ioc); });
  }
  impl_->pool.Start();
}

Status Server::Shutdown(Clock::time_point deadline) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping.exchange(true)) return {};
  }
  for (auto& acceptor : impl_->acceptors) {
    tcp::acceptor* raw = acceptor.get();
    if (!impl_->started) {
      beast::error_code ec;
      raw->close(ec);
      continue;
    }
    std::promise<void> closed;
    auto fut = closed.get_future();
    asio::post(raw->get_executor(), [raw, &closed] {
      beast::error_code ec;
      raw->close(ec);
      closed.set_value();
    });
    fut.wait();
  }
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, weak] : impl_->conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->ShutdownIfIdle();
  conns.clear();
  std::unique_lock lock(impl_->mu);
  if (impl_->cv.wait_until(lock, deadline, [&] { return impl_->busy == 0; })) return {};
  int left = impl_->busy;
  for (auto& [id, weak] : impl_->conns) {
    if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  lock.unlock();
  for (auto& c : conns) c->ForceClose();
  return Fail(fmt::format("http: {} request{} still running at the shutdown deadline", left,
                          left == 1 ? "" : "s"));
}

}  // namespace steerd::http
