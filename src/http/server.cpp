#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"

namespace steerd::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

// Bytes a handler may write before the answer starts streaming.
constexpr size_t kBufferBytes = 64 * 1024;
// Unread request body the server discards to keep a connection alive.
constexpr size_t kDrainBytes = 256 * 1024;

std::string DateHeader() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

// Header values never carry line breaks onto the wire.
void AppendClean(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool BodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

std::string ErrorText(const beast::error_code& ec) { return ec.message(); }

// Waits until the descriptor is ready for `events` or the time is up.
beast::error_code WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return beast::error::timeout;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return beast::error_code(errno, beast::system_category());
  }
}

// Writes everything or fails; never waits longer than the timeout for the
// client to take more bytes.
beast::error_code WriteAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ec = WaitReady(fd, POLLOUT, deadline)) return ec;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return beast::error_code(errno, beast::system_category());
  }
  return {};
}

// The connection's descriptor as a blocking stream with a timeout on each
// read, for reading a body on the handler's own task.
class FdStream {
 public:
  FdStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    auto deadline = Clock::now() + timeout_;
    for (;;) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::mutable_buffer b = *it;
        if (b.size() == 0) continue;
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          ec = {};
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
        break;
      }
      if ((ec = WaitReady(fd_, POLLIN, deadline))) return 0;
    }
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, std::string_view address) {
  std::string host, port;
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Fail(fmt::format("listen tcp {}: missing port in address", address));
    }
    host.assign(address.substr(1, close - 1));
    port.assign(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(fmt::format("listen tcp {}: missing port in address", address));
    }
    host.assign(address.substr(0, colon));
    port.assign(address.substr(colon + 1));
  }
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("listen tcp {}: {}", address, ec ? ErrorText(ec) : "no address"));
  }
  return results.begin()->endpoint();
}

std::string EndpointText(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

class Conn;

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}

  Handler handler;
  ServerOptions opts;

  std::mutex mu;  // guards conns, addresses, acceptors and started
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_id = 0;
  std::atomic<int> busy{0};
  std::atomic<bool> stopping{false};
  bool started = false;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> addresses;
  std::vector<std::thread> threads;

  void Accept(tcp::acceptor* acceptor);
  void RequestDone() {
    if (--busy == 0 && stopping) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

// One client connection. While it waits for a request's header it holds no
// task: the header is read asynchronously on the connection's strand. The
// request then runs on one of the server's tasks, which owns the connection
// until the answer is written: it reads the body and writes the answer with
// plain blocking calls on the descriptor, each bounded by a timeout.
class Conn : public std::enable_shared_from_this<Conn>, public ResponseWriter, public BodyReader {
 public:
  Conn(Server::Impl* server, tcp::socket socket, uint64_t id)
      : server_(server), stream_(std::move(socket)), id_(id) {
    // Reads are sized by the buffer's free room; a small buffer would take a
    // large body in pieces of a few hundred bytes.
    buffer_.reserve(32 * 1024);
  }

  ~Conn() override {
    std::lock_guard lock(server_->mu);
    server_->conns.erase(id_);
  }

  void Start() { ReadHeader(); }

  // Shutdown: a connection waiting for a request is ended (its pending read
  // fails and closes it); a busy one closes after its answer.
  void ShutdownIfIdle() {
    if (!busy_.load()) ShutdownSocket();
  }

  // Past the shutdown deadline: unblocks the handler's reads and writes and
  // cancels its context.
  void ForceClose() {
    {
      std::lock_guard lock(ctx_mu_);
      if (ctx_) ctx_->Cancel();
    }
    ShutdownSocket();
  }

  // ResponseWriter.
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return Fail("http: connection closed");
    written_ += bytes.size();
    if (head_ || BodyForbidden(status_)) return {};
    out_.append(bytes);
    if (out_.size() >= kBufferBytes) return Flush();
    return {};
  }
  Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return Fail("http: connection closed");
    std::string wire;
    if (!head_sent_) {
      StartStreaming();
      wire = Head(false);
      head_sent_ = true;
    }
    AppendBody(wire);
    if (wire.empty()) return {};
    return Send(wire);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override {
    aborted_ = true;
    close_ = true;
  }
  void CloseAfterResponse() override { close_ = true; }

  // BodyReader.
  Result<size_t> Read(char* dst, size_t n) override;
  void SetLimit(uint64_t max_bytes) override { limit_ = max_bytes; }

 private:
  int Fd() { return stream_.socket().native_handle(); }
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void Serve();
  void Finish();
  // Closing and shutting down from other tasks are serialised, so that a
  // shutdown never reaches a descriptor number that was closed and reused.
  void Close() {
    std::lock_guard lock(fd_mu_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }
  void ShutdownSocket() {
    std::lock_guard lock(fd_mu_);
    if (!closed_) ::shutdown(Fd(), SHUT_RDWR);
  }
  // From the handler's task: the stream's timer belongs to the strand.
  void CloseOnStrand() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  void AnswerAndClose(int status, std::string_view text);
  std::string Head(bool complete);

  // Waits for the socket to turn readable while the handler runs; an end of
  // stream then (or a reset) cancels the context. Readable data that is not
  // an end (a pipelined request) ends the watch without cancelling.
  void WatchForHangUp(const Context& ctx) {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(
            stream_.get_executor(), [self = shared_from_this(), ctx](beast::error_code ec) {
              if (ec) return;
              char c;
              ssize_t n = ::recv(self->Fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
              if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ctx.Cancel();
              }
            }));
  }

  Status Send(std::string_view wire) {
    if (auto ec = WriteAll(Fd(), wire, server_->opts.write_timeout)) {
      broken_ = true;
      close_ = true;
      return Fail(fmt::format("http: writing answer: {}", ErrorText(ec)));
    }
    return {};
  }

  // Moves the buffered body into `wire`, chunk-framed when streaming.
  void AppendBody(std::string& wire) {
    if (out_.empty()) return;
    if (chunked_) {
      wire += fmt::format("{:x}\r\n", out_.size());
      wire += out_;
      wire += "\r\n";
    } else {
      wire += out_;
    }
    out_.clear();
  }

  void StartStreaming() {
    if (BodyForbidden(status_) || head_) return;
    if (headers_.Has("Content-Length")) return;
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
  }

  Server::Impl* server_;
  beast::tcp_stream stream_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::atomic<bool> busy_{false};
  std::mutex fd_mu_;
  bool closed_ = false;
  std::mutex ctx_mu_;
  std::optional<Context> ctx_;

  // Per request.
  Headers headers_;
  int status_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool close_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::string out_;
  uint64_t written_ = 0;
  uint64_t limit_ = 0;
  uint64_t consumed_ = 0;
  bool over_limit_ = false;
};

std::string Conn::Head(bool complete) {
  std::string h;
  h.reserve(256);
  h += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  h += std::to_string(status_);
  h += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  bool has_date = false;
  for (const auto& f : headers_.Fields()) {
    if (BodyForbidden(status_) && EqualFold(f.name, "Content-Length")) continue;
    if (EqualFold(f.name, "Connection") || EqualFold(f.name, "Transfer-Encoding")) continue;
    if (EqualFold(f.name, "Date")) has_date = true;
    AppendClean(h, f.name);
    h += ": ";
    AppendClean(h, f.value);
    h += "\r\n";
  }
  if (!has_date) {
    h += "Date: ";
    h += DateHeader();
    h += "\r\n";
  }
  if (!BodyForbidden(status_)) {
    if (complete && !headers_.Has("Content-Length")) {
      h += "Content-Length: ";
      h += std::to_string(head_ ? written_ : out_.size());
      h += "\r\n";
    } else if (chunked_) {
      h += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (close_) {
    h += "Connection: close\r\n";
  } else if (version_ < 11) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

void Conn::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->opts.max_header_bytes));
  // The body limit is enforced while the handler reads, so that it can answer.
  parser_->body_limit(boost::none);
  stream_.expires_after(server_->opts.read_header_timeout);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Conn::AnswerAndClose(int status, std::string_view text) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string wire = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, std::string_view(reason.data(), reason.size()), text);
  (void)WriteAll(Fd(), wire, std::chrono::seconds(5));
  Close();
}

void Conn::OnHeader(beast::error_code ec) {
  stream_.expires_never();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      AnswerAndClose(431, "431 Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      AnswerAndClose(400, "400 Bad Request");
    } else {
      Close();
    }
    return;
  }
  busy_ = true;
  ++server_->busy;
  if (server_->stopping) {
    server_->RequestDone();
    Close();
    return;
  }
  // Off the strand, so that the handler may block; posted from a server task
  // it usually runs next on this same task.
  asio::post(server_->ioc, [self = shared_from_this()] { self->Serve(); });
}

Result<size_t> Conn::Read(char* dst, size_t n) {
  if (over_limit_) return Fail(std::string(kBodyTooLarge));
  if (parser_->is_done() || n == 0) return size_t{0};
  if (expect_continue_ && !continue_sent_ && !head_sent_) {
    continue_sent_ = true;
    if (auto st = Send("HTTP/1.1 100 Continue\r\n\r\n"); !st) return Fail(st.error());
  }
  uint64_t room = consumed_ < limit_ ? limit_ - consumed_ : 0;
  // One byte past the limit tells a body that ends exactly there from one
  // that goes on.
  size_t want = room >= n ? n : static_cast<size_t>(room + 1);
  char spare;
  char* into = want > 0 ? dst : &spare;
  if (want == 0) want = 1;
  FdStream fd(Fd(), server_->opts.body_read_timeout);
  for (;;) {
    auto& body = parser_->get().body();
    body.data = into;
    body.size = want;
    body.more = true;
    beast::error_code ec;
    bhttp::read(fd, buffer_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      close_ = true;
      return Fail(fmt::format("http: reading request body: {}", ErrorText(ec)));
    }
    size_t got = want - parser_->get().body().size;
    if (got == 0) {
      if (parser_->is_done()) return size_t{0};
      continue;
    }
    if (consumed_ + got > limit_) {
      over_limit_ = true;
      close_ = true;
      size_t keep = static_cast<size_t>(room);
      consumed_ += keep;
      if (keep == 0) return Fail(std::string(kBodyTooLarge));
      return keep;
    }
    consumed_ += got;
    return got;
  }
}

void Conn::Serve() {
  const auto& msg = parser_->get();
  Request req;
  req.method.assign(msg.method_string().data(), msg.method_string().size());
  req.target.assign(msg.target().data(), msg.target().size());
  SplitTarget(req.target, &req.path, &req.raw_query);
  req.version = static_cast<int>(msg.version());
  for (const auto& f : msg) {
    req.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
  }
  beast::error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) req.remote_address = EndpointText(remote);
  Context ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
  }
  req.context = ctx;
  // The connection itself is the body: it lives as long as the request.
  req.body = std::shared_ptr<BodyReader>(shared_from_this(), static_cast<BodyReader*>(this));

  headers_ = Headers();
  status_ = 0;
  version_ = req.version;
  head_ = req.method == "HEAD";
  head_sent_ = chunked_ = broken_ = aborted_ = over_limit_ = false;
  continue_sent_ = false;
  close_ = !msg.keep_alive();
  expect_continue_ = req.version >= 11 && EqualFold(req.headers.Get("Expect"), "100-continue");
  out_.clear();
  written_ = consumed_ = 0;
  limit_ = server_->opts.max_body_bytes;

  // A request without a body leaves the socket quiet until the answer: the
  // client closing it meanwhile means it went away, which cancels the
  // request's context. (With a body, the handler reads the socket itself.)
  bool watching = parser_->is_done();
  if (watching) WatchForHangUp(ctx);

  try {
    server_->handler(*this, req);
  } catch (const std::exception& e) {
    Logf("http: handler of {} {} failed: {}", req.method, req.path, e.what());
    if (!head_sent_) {
      headers_ = Headers();
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
      status_ = 500;
      out_ = "500 Internal Server Error\n";
      written_ = out_.size();
    } else {
      Abort();
    }
  }
  if (watching) {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }
  ctx.Cancel();
  {
    std::lock_guard lock(ctx_mu_);
    ctx_.reset();
  }
  Finish();
}

void Conn::Finish() {
  // Keep the connection only when the rest of the body can be discarded.
  if (!close_ && !aborted_ && !broken_ && !parser_->is_done()) {
    if (expect_continue_ && !continue_sent_) {
      close_ = true;
    } else {
      limit_ = consumed_ + kDrainBytes;
      char buf[8192];
      for (;;) {
        auto n = Read(buf, sizeof(buf));
        if (!n || *n == 0) break;
      }
      if (!parser_->is_done()) close_ = true;
    }
  }
  if (server_->stopping) close_ = true;
  if (status_ == 0) WriteHeader(200);

  std::string wire;
  if (!aborted_ && !broken_) {
    // A broken answer is never completed: no final chunk, no buffered rest.
    if (!head_sent_) {
      wire = Head(true);
      if (!head_ && !BodyForbidden(status_)) wire += out_;
      out_.clear();
    } else {
      AppendBody(wire);
      if (chunked_) wire += "0\r\n\r\n";
    }
  }
  out_.clear();
  if (!wire.empty()) (void)Send(wire);
  bool keep = !close_ && !aborted_ && !broken_;
  if (!keep) {
    CloseOnStrand();
    busy_ = false;
    server_->RequestDone();
    return;
  }
  // Idle again. Marked before looking at `stopping`, so that either this
  // task or the shutdown sees the other and the connection is ended.
  busy_ = false;
  server_->RequestDone();
  if (server_->stopping) {
    CloseOnStrand();
    return;
  }
  // Posted from a server task, it usually runs next on this same task.
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Server::Impl::Accept(tcp::acceptor* acceptor) {
  acceptor->async_accept(
      asio::make_strand(ioc), [this, acceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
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
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  (void)Shutdown(Clock::now());
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

Status Server::Listen(std::string_view address) {
  auto endpoint = ResolveListen(impl_->ioc, address);
  if (!endpoint) return Fail(endpoint.error());
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(impl_->ioc));
  beast::error_code ec;
  acceptor->open(endpoint->protocol(), ec);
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

std::vector<std::string> Server::Addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addresses;
}

void Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->work.emplace(impl_->ioc.get_executor());
  for (auto& acceptor : impl_->acceptors) {
    tcp::acceptor* raw = acceptor.get();
    asio::post(raw->get_executor(), [this, raw] { impl_->Accept(raw); });
  }
  // At least two, so that one blocked handler never stalls accepting.
  for (int i = 0; i < std::max(2, impl_->opts.workers); ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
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
