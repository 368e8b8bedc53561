#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "http/request_parser.h"

namespace steerd::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes a handler may write before the answer starts streaming.
constexpr size_t kBufferBytes = 64 * 1024;
// Answer bytes waiting for a slow client past which a streaming handler
// waits before queueing more, so that memory follows what is in flight.
constexpr size_t kHighWaterBytes = 1 << 20;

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

// Runs an I/O loop until it is stopped; a throwing completion handler ends
// its own connection (its owner is released while unwinding), never the
// process.
void RunLoop(asio::io_context& ioc) {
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

class Conn;

// One event loop and the thread that runs it. A connection lives on one loop
// for its whole life, so its callbacks never contend with another thread's
// and need no strand.
struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// Handler threads on a small machine: a handler may wait on the database or
// on a slow client taking a streamed answer, and a few such must not hold
// every one.
constexpr int kMinWorkers = 4;

// What this process may run on: a pinned process counts only its own cores.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
    int cores = UsableCores();
    int loop_count = opts.io_threads > 0 ? opts.io_threads : cores;
    worker_count = opts.workers > 0 ? opts.workers : std::max(kMinWorkers, cores);
    for (int i = 0; i < loop_count; ++i) loops.push_back(std::make_unique<Loop>());
  }

  Handler handler;
  ServerOptions opts;
  int worker_count = 1;

  std::mutex mu;  // guards conns, addresses, acceptors and started
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_id = 0;
  std::atomic<int> busy{0};
  std::atomic<bool> stopping{false};
  bool started = false;

  // Declared after what connections touch when they end, so that the loops
  // (and the connections their queues still hold) go first.
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> addresses;

  // Requests whose body has arrived wait here, in arrival order, for one of
  // the handler threads; the loops never run a handler that may block.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::shared_ptr<Conn>> pending;
  bool pool_closed = false;
  std::vector<std::thread> workers;

  asio::io_context& NextLoop() {
    return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->ioc;
  }
  void Accept(tcp::acceptor* acceptor);
  void Submit(std::shared_ptr<Conn> conn);
  void WorkerLoop();
  void StopThreads();
  void RequestDone() {
    if (--busy == 0 && stopping) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

// One client connection. Everything touching the socket runs on the
// connection's loop and never blocks: the header and the whole body are
// read asynchronously, and only then does the request go to a worker (or,
// for a direct request, run on the loop). The handler's answer is queued
// and written asynchronously; a streaming handler waits only when too much
// of it is still unsent.
class Conn : public std::enable_shared_from_this<Conn>, public ResponseWriter, public BodyReader {
 public:
  Conn(Server::Impl* server, tcp::socket socket, uint64_t id)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {
    // Asked once: the peer of a connection does not change between requests.
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(remote);
  }

  ~Conn() override {
    std::lock_guard lock(server_->mu);
    server_->conns.erase(id_);
  }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Shutdown: a connection between requests, or still receiving a body
  // (no handler has it yet), is ended; one being handled closes after its
  // answer.
  void ShutdownIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ != Phase::kHandling) self->Close();
    });
  }

  // Past the shutdown deadline: cancels the handler's context and ends the
  // connection, which also ends a handler's wait for the client.
  void ForceClose() {
    {
      std::lock_guard lock(mu_);
      if (ctx_) ctx_->Cancel();
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // ResponseWriter.
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (Broken()) return Fail("http: connection closed");
    written_ += bytes.size();
    if (head_ || BodyForbidden(status_)) return {};
    out_.append(bytes);
    if (out_.size() >= kBufferBytes) return Flush();
    return {};
  }
  Status WriteOwned(std::string bytes) override {
    if (!out_.empty() || bytes.size() < kBufferBytes) return Write(std::string_view(bytes));
    if (status_ == 0) WriteHeader(200);
    if (Broken()) return Fail("http: connection closed");
    written_ += bytes.size();
    if (head_ || BodyForbidden(status_)) return {};
    out_ = std::move(bytes);
    return Flush();
  }
  Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (Broken()) return Fail("http: connection closed");
    std::vector<std::string> pieces;
    if (!head_sent_) {
      StartStreaming();
      pieces.push_back(Head(false));
      head_sent_ = true;
    }
    TakeBody(pieces);
    if (pieces.empty()) return {};
    return Push(std::move(pieces), false);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override {
    aborted_ = true;
    close_ = true;
  }
  void CloseAfterResponse() override { close_ = true; }

  // BodyReader: the body already in memory.
  Result<size_t> Read(char* dst, size_t n) override {
    if (body_failed_) return Fail(std::string(kBodyTooLarge));
    size_t avail = body_.size() - body_pos_;
    uint64_t room = body_pos_ < limit_ ? limit_ - body_pos_ : 0;
    if (avail == 0 && !cut_) return size_t{0};
    if (n == 0) return size_t{0};
    if (avail == 0 || room == 0) {
      body_failed_ = true;
      close_ = true;
      return Fail(std::string(kBodyTooLarge));
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, avail, room}));
    std::memcpy(dst, body_.data() + body_pos_, take);
    body_pos_ += take;
    return take;
  }
  void SetLimit(uint64_t max_bytes) override { limit_ = max_bytes; }

  // Runs the handler and queues its answer.
  void Serve();

 private:
  enum class Phase { kIdle, kReading, kHandling };

  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Dispatch();
  void Finish();
  void Pump();
  void AfterAnswer();
  void AnswerAndClose(int status);
  std::string Head(bool complete);

  bool Broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

  // On the loop.
  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    ++timer_gen_;
    timer_.cancel();
    {
      std::lock_guard lock(mu_);
      broken_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    cv_.notify_all();
    // A request still being read ends here; one being handled ends when its
    // handler returns.
    if (phase_ == Phase::kReading) {
      phase_ = Phase::kIdle;
      server_->RequestDone();
    }
  }

  // Deadlines of the operation under way; on the loop. Past the deadline
  // the connection is closed, which ends the operation with an error.
  void ExpiresAfter(Clock::duration d) { SetDeadline(Clock::now() + d); }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }
  void SetDeadline(Clock::time_point at) {
    deadline_ = at;
    // An armed timer that fires no later looks at the deadline then.
    if (closed_ || (timer_armed_ && timer_at_ <= at)) return;
    ArmTimer(at);
  }
  void ArmTimer(Clock::time_point at) {
    timer_at_ = at;
    timer_armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), gen = ++timer_gen_](beast::error_code) { self->OnTimer(gen); });
  }
  void OnTimer(uint64_t gen) {
    if (gen != timer_gen_) return;  // re-armed or closed meanwhile
    timer_armed_ = false;
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return ArmTimer(deadline_);
    Close();
  }

  // Waits for the socket to turn readable while the handler runs; an end of
  // stream then (or a reset) cancels the context. Readable data that is not
  // an end (a pipelined request) ends the watch without cancelling. The
  // watch ends once the answer is written (AfterAnswer cancels it).
  void WatchForHangUp(const Context& ctx) {
    socket_.async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(socket_.get_executor(), [self = shared_from_this(), ctx,
                                                     gen = watch_gen_](beast::error_code ec) {
          if (ec || self->closed_ || gen != self->watch_gen_) return;
          char c;
          ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Readiness left over from the bytes of the body: watch on.
            return self->WatchForHangUp(ctx);
          }
          ctx.Cancel();
        }));
  }

  // Queues answer bytes for the loop to write. A worker that finds too
  // much still unsent waits for the client first, at most the write timeout.
  Status Push(std::vector<std::string> pieces, bool last) {
    {
      std::unique_lock lock(mu_);
      if (!direct_ && !last) {
        auto deadline = Clock::now() + server_->opts.write_timeout;
        if (!cv_.wait_until(lock, deadline,
                            [&] { return broken_ || queued_bytes_ < kHighWaterBytes; })) {
          broken_ = true;
          close_ = true;
          lock.unlock();
          asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
          return Fail("http: writing answer: timed out");
        }
      }
      if (broken_ && !last) return Fail("http: connection closed");
      // With nothing queued before them, the bytes go out from here as far
      // as the socket takes them without waiting; the loop writes the rest.
      if (!broken_ && !writing_ && queue_.empty()) SendNow(pieces);
      for (auto& p : pieces) {
        queued_bytes_ += p.size();
        if (!p.empty()) queue_.push_back(std::move(p));
      }
      if (!last && queue_.empty()) return {};
      if (last) {
        last_ = true;
        keep_ = !close_ && !aborted_;
      }
    }
    if (direct_) {
      Pump();
    } else {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Pump(); });
    }
    return {};
  }

  // Sends what the socket takes at once and drops it from pieces. Under mu_,
  // with no write of the loop's in flight.
  void SendNow(std::vector<std::string>& pieces) {
    std::vector<iovec> iov;
    for (auto& p : pieces) {
      if (!p.empty()) iov.push_back({p.data(), p.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // full, or failed: the loop's write finds out why
      size_t left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    std::vector<std::string> rest;
    for (size_t i = first; i < iov.size(); ++i) {
      // The unsent tail of the first partly sent piece, then the others whole.
      rest.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    pieces = std::move(rest);
  }

  // Moves the buffered body into pieces, chunk-framed when streaming.
  void TakeBody(std::vector<std::string>& pieces) {
    if (out_.empty()) return;
    if (chunked_) pieces.push_back(fmt::format("{:x}\r\n", out_.size()));
    pieces.push_back(std::move(out_));
    out_ = std::string();
    if (chunked_) pieces.emplace_back("\r\n");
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
  tcp::socket socket_;
  // One timer per connection, re-armed only when it fires before the
  // deadline it guards (or when a deadline comes sooner), so that moving the
  // deadline on every read or write costs a clock read, not a system call.
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_{};
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  std::string remote_;
  uint64_t id_;
  beast::flat_buffer buffer_;

  // The loop only.
  std::optional<internal::RequestParser> parser_;
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  uint64_t watch_gen_ = 0;  // the request the hang-up watch is for
  std::vector<std::string> in_flight_;

  // Shared between the loop and the handler's task.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool broken_ = false;
  bool writing_ = false;  // the loop has a write in flight
  bool last_ = false;
  bool keep_ = false;
  std::optional<Context> ctx_;

  // The request being served: set on the loop before the handler starts,
  // then the handler's alone until it returns.
  Request req_;
  bool direct_ = false;
  std::string body_;
  size_t body_pos_ = 0;
  bool cut_ = false;
  bool body_failed_ = false;
  uint64_t limit_ = 0;
  Headers headers_;
  int status_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  bool close_ = false;
  std::string out_;
  uint64_t written_ = 0;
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
  if (closed_) return;
  parser_.emplace(server_->opts.max_body_bytes);
  parser_->header_limit(static_cast<std::uint32_t>(server_->opts.max_header_bytes));
  parser_->body_limit(boost::none);
  ExpiresAfter(server_->opts.read_header_timeout);
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Conn::AnswerAndClose(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  auto wire = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {2}\r\n"
      "Connection: close\r\n\r\n{0} {1}",
      status, std::string_view(reason.data(), reason.size()),
      std::to_string(status).size() + 1 + reason.size()));
  ExpiresAfter(std::chrono::seconds(5));
  asio::async_write(
      socket_, asio::buffer(*wire),
      [self = shared_from_this(), wire](beast::error_code, size_t) { self->Close(); });
}

void Conn::OnHeader(beast::error_code ec) {
  ExpiresNever();
  if (ec) {
    if (parser_->refuse != 0) {
      AnswerAndClose(parser_->refuse);
    } else if (ec == bhttp::error::header_limit) {
      AnswerAndClose(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      AnswerAndClose(400);
    } else {
      Close();
    }
    return;
  }
  phase_ = Phase::kReading;
  ++server_->busy;
  if (server_->stopping) {
    Close();
    return;
  }
  if (parser_->is_done()) return Dispatch();
  if (parser_->content_length() && *parser_->content_length() > server_->opts.max_body_bytes) {
    // Nothing of a body that cannot fit is read: the handler answers and
    // the connection closes.
    parser_->over_limit = true;
    return Dispatch();
  }
  if (parser_->version >= 11 && EqualFold(parser_->headers.Get("Expect"), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ExpiresAfter(server_->opts.write_timeout);
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  // One deadline for the whole body.
  ExpiresAfter(server_->opts.body_read_timeout);
  bhttp::async_read(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Conn::OnBody(beast::error_code ec) {
  ExpiresNever();
  if (ec && !parser_->over_limit) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      AnswerAndClose(400);
    } else {
      Close();
    }
    return;
  }
  Dispatch();
}

void Conn::Dispatch() {
  internal::RequestParser& p = *parser_;
  Request req;
  req.method = std::move(p.method);
  req.target = std::move(p.target);
  SplitTarget(req.target, &req.path, &req.raw_query);
  req.version = p.version;
  req.headers = std::move(p.headers);
  req.remote_address = remote_;
  Context ctx = Context::WithCancel(Context::Background());
  req.context = ctx;
  // The connection itself is the body: it lives as long as the request.
  req.body = std::shared_ptr<BodyReader>(shared_from_this(), static_cast<BodyReader*>(this));

  body_ = std::move(p.body);
  body_pos_ = 0;
  cut_ = p.over_limit;
  body_failed_ = false;
  limit_ = server_->opts.max_body_bytes;
  headers_ = Headers();
  status_ = 0;
  version_ = req.version;
  head_ = req.method == "HEAD";
  head_sent_ = chunked_ = aborted_ = false;
  // A body cut short leaves the rest of it on the wire.
  close_ = !p.keep_alive() || cut_;
  out_.clear();
  written_ = 0;
  parser_.reset();
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    last_ = keep_ = false;
  }
  req_ = std::move(req);
  phase_ = Phase::kHandling;
  direct_ = server_->opts.direct && server_->opts.direct(req_);
  if (direct_) return Serve();
  WatchForHangUp(ctx);
  server_->Submit(shared_from_this());
}

void Conn::Serve() {
  try {
    server_->handler(*this, req_);
  } catch (const std::exception& e) {
    Logf("http: handler of {} {} failed: {}", req_.method, req_.path, e.what());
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
  Finish();
}

void Conn::Finish() {
  if (server_->stopping) close_ = true;
  if (status_ == 0) WriteHeader(200);
  std::vector<std::string> pieces;
  if (!aborted_ && !Broken()) {
    // A broken answer is never completed: no final chunk, no buffered rest.
    if (!head_sent_) {
      pieces.push_back(Head(true));
      if (!head_ && !BodyForbidden(status_)) TakeBody(pieces);
    } else {
      TakeBody(pieces);
      if (chunked_) pieces.emplace_back("0\r\n\r\n");
    }
  }
  out_ = std::string();
  Context ctx = req_.context;
  req_ = Request();
  body_ = std::string();
  ctx.Cancel();
  {
    std::lock_guard lock(mu_);
    ctx_.reset();
  }
  (void)Push(std::move(pieces), true);
}

void Conn::Pump() {
  std::vector<asio::const_buffer> buffers;
  {
    std::lock_guard lock(mu_);
    if (writing_) return;
    if (closed_ || queue_.empty()) {
      if (!last_) return;
      last_ = false;
    } else {
      in_flight_.clear();
      while (!queue_.empty()) {
        in_flight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = true;
    }
  }
  if (in_flight_.empty()) return AfterAnswer();
  for (const auto& s : in_flight_) buffers.emplace_back(s.data(), s.size());
  ExpiresAfter(server_->opts.write_timeout);
  asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->ExpiresNever();
    size_t sent = 0;
    for (const auto& s : self->in_flight_) sent += s.size();
    self->in_flight_.clear();
    {
      std::lock_guard lock(self->mu_);
      self->writing_ = false;
      self->queued_bytes_ -= std::min(sent, self->queued_bytes_);
      if (ec) self->broken_ = true;
    }
    self->cv_.notify_all();
    if (ec) self->Close();
    self->Pump();
  });
}

// On the loop, once the handler returned and its answer is written (or
// the connection ended).
void Conn::AfterAnswer() {
  if (phase_ != Phase::kHandling) return;
  phase_ = Phase::kIdle;
  if (!direct_) {
    ++watch_gen_;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the hang-up watch
  }
  bool keep;
  {
    std::lock_guard lock(mu_);
    keep = keep_ && !broken_;
  }
  server_->RequestDone();
  if (!keep || server_->stopping) return Close();
  ReadHeader();
}

void Server::Impl::Submit(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(pool_mu);
    pending.push_back(std::move(conn));
  }
  pool_cv.notify_one();
}

void Server::Impl::WorkerLoop() {
  std::unique_lock lock(pool_mu);
  for (;;) {
    pool_cv.wait(lock, [&] { return pool_closed || !pending.empty(); });
    // Past the shutdown: what still waits is not started.
    if (pool_closed) return;
    std::shared_ptr<Conn> conn = std::move(pending.front());
    pending.pop_front();
    lock.unlock();
    conn->Serve();
    conn.reset();
    lock.lock();
  }
}

// Handlers end first, while the loops still carry their answers and closes;
// then the loops.
void Server::Impl::StopThreads() {
  {
    std::lock_guard lock(pool_mu);
    pool_closed = true;
  }
  pool_cv.notify_all();
  for (auto& t : workers) t.join();
  workers.clear();
  std::deque<std::shared_ptr<Conn>> dropped;
  {
    std::lock_guard lock(pool_mu);
    dropped.swap(pending);
  }
  dropped.clear();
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
  for (int i = 0; i < impl_->worker_count; ++i) {
    impl_->workers.emplace_back([this] { impl_->WorkerLoop(); });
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
