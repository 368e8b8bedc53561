#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "core/cores.h"
#include "core/log.h"
#include "http/budget.h"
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

const std::string& DateHeader() {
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

// Where a thread puts an answer together: its head, then its body.
std::array<std::string, 2>& AnswerPieces() {
  thread_local std::array<std::string, 2> pieces;
  return pieces;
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
thread_local bool t_io_task = false;

void RunLoop(asio::io_context& ioc) {
  t_io_task = true;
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

class Conn;

// One event loop and the thread that runs it. A connection lives on one loop
// for its whole life, so its callbacks never contend with another thread's
// and need no strand.
struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// Handler threads: a handler may wait on the database (a console statement
// runs for up to half a minute) or on a slow client taking a streamed answer,
// and a few such must not hold every one.
constexpr int kMinWorkers = 16;

// How long a connection whose request body was left unread keeps reading
// (and dropping) what the client still sends after the answer, so that
// closing it does not reset the connection before the client read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 * 1024;

// What one read of a body may bring, and so the room a body takes ahead of
// its bytes.
constexpr size_t kBodyReadBytes = 64 * 1024;
// A chunk-size line with its extensions, or the trailer section, waits
// whole in the read buffer until it ends; past this it never will.
constexpr size_t kMaxFramingBytes = 8 * 1024;

// The address of an "ip:port" peer, which bounds are kept per.
std::string_view PeerAddress(std::string_view remote) {
  if (remote.starts_with('[')) return remote.substr(0, remote.find(']') + 1);
  return remote.substr(0, remote.rfind(':'));
}

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(std::move(o)),
        bodies(opts.max_buffered_body_bytes, opts.operator_body_bytes,
               opts.max_body_bytes_per_party),
        headers(opts.max_unfinished_header_bytes, 0, opts.max_unfinished_header_bytes_per_address),
        worker_count(opts.workers > 0 ? opts.workers : std::max(kMinWorkers, 2 * UsableCores())),
        streams(
            opts.max_streamed_bodies > 0 ? opts.max_streamed_bodies : std::max(1, worker_count / 4),
            0, std::max(1, opts.max_streamed_bodies_per_party)),
        load(opts.load ? opts.load : std::make_shared<HandlerLoad>()) {
    int cores = UsableCores();
    int loop_count = opts.io_threads > 0 ? opts.io_threads : cores;
    for (int i = 0; i < loop_count; ++i) loops.push_back(std::make_unique<Loop>());
    load->SetHandlers(worker_count);
    auto wait = std::max(opts.handler_wait_timeout, opts.body_wait_timeout);
    retry_after =
        std::to_string(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count()));
  }

  Handler handler;
  ServerOptions opts;
  // Request bodies held in memory, across connections.
  ByteBudget bodies;
  // Headers still arriving, across connections.
  ByteBudget headers;
  int worker_count = 1;
  // Handlers reading streamed bodies, counted one each.
  ByteBudget streams;
  // What connections hold in their read buffers.
  std::atomic<uint64_t> buffered{0};
  // Answer bytes queued for clients and not yet taken by them; held_cv
  // wakes new answers waiting for that total to fall.
  std::atomic<uint64_t> held{0};
  std::mutex held_mu;
  std::condition_variable held_cv;
  std::shared_ptr<HandlerLoad> load;
  std::string retry_after;  // seconds, for 503 answers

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
  struct Queued {
    std::shared_ptr<Conn> conn;
    Clock::time_point since;
  };
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<Queued> pending;
  bool pool_closed = false;
  std::vector<std::thread> workers;

  asio::io_context& NextLoop() {
    return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->ioc;
  }
  void Accept(tcp::acceptor* acceptor);
  void Submit(std::shared_ptr<Conn> conn);
  // Takes a request off the queue before a handler took it; false when one did.
  bool Unqueue(const Conn* conn);
  void WorkerLoop(int index);
  void StopThreads();
  // Under pool_mu.
  void NoteOldestWaitLocked() {
    load->SetOldestWait(pending.empty() ? std::nullopt
                                        : std::optional<Clock::time_point>(pending.front().since));
  }
  void Unhold(uint64_t n) {
    if (n == 0) return;
    held -= n;
    { std::lock_guard lock(held_mu); }
    held_cv.notify_all();
  }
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
// for a direct request, run on the loop); a streamed body is read piece by
// piece as its handler asks for it. The handler's answer is queued and
// written asynchronously; a streaming handler waits only when too much of it
// is still unsent.
class Conn : public std::enable_shared_from_this<Conn>, public ResponseWriter, public BodyReader {
 public:
  Conn(Server::Impl* server, tcp::socket socket, uint64_t id)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        wait_timer_(socket_.get_executor()),
        id_(id),
        buffer_(std::max(server->opts.max_header_bytes, kMaxFramingBytes) + kBodyReadBytes) {
    // Asked once: the peer of a connection does not change between requests.
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(remote);
    peer_ = PeerAddress(remote_);
  }

  ~Conn() override {
    ReleaseBody();
    ReleaseHeader();
    server_->buffered -= noted_;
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
    if (refused_) return Fail(RefusedText());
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
    if (refused_) return Fail(RefusedText());
    if (status_ == 0) WriteHeader(200);
    if (Broken()) return Fail("http: connection closed");
    written_ += bytes.size();
    if (head_ || BodyForbidden(status_)) return {};
    out_ = std::move(bytes);
    return Flush();
  }
  Status Flush() override {
    if (refused_) return Fail(RefusedText());
    if (status_ == 0) WriteHeader(200);
    if (Broken()) return Fail("http: connection closed");
    std::vector<std::string> pieces;
    if (!head_sent_) {
      if (!RoomToHold(out_.size())) {
        // Held for a slow client, this answer would take memory past the
        // bound: refused while it can still be.
        ReplaceWithOverloaded("too many answer bytes are waiting for slow clients");
        return Fail(RefusedText());
      }
      StartStreaming();
      AppendHead(pieces.emplace_back(), false);
      head_sent_ = true;
    }
    TakeBody(pieces);
    if (pieces.empty()) return {};
    return Push(pieces, false);
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override {
    // A refusal in place of the answer is a whole answer of its own.
    if (refused_) return;
    aborted_ = true;
    close_ = true;
  }
  void CloseAfterResponse() override { close_ = true; }

  // BodyReader.
  Result<size_t> Read(char* dst, size_t n) override {
    if (streamed_) return ReadStreamed(dst, n);
    if (body_failed_) return Fail(std::string(kBodyTooLarge));
    size_t avail = body_.size() - body_pos_;
    uint64_t room = body_pos_ < limit_ ? limit_ - body_pos_ : 0;
    if (avail == 0 && !cut_) return size_t{0};
    if (n == 0) return size_t{0};
    if (avail == 0 || room == 0) return TooLarge();
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, avail, room}));
    std::memcpy(dst, body_.data() + body_pos_, take);
    body_pos_ += take;
    return take;
  }
  void SetLimit(uint64_t max_bytes) override { limit_ = max_bytes; }

  // Runs the handler and queues its answer.
  void Serve();

  // Guarded by the server's pool_mu: the request waits in its queue.
  bool queued_ = false;

 private:
  enum class Phase { kIdle, kReading, kHandling };
  // What a request is waiting for on the loop, with the wait timer running.
  enum class Waiting { kNothing, kRoom, kHandler };

  // Where reading a body stands after what is buffered was parsed.
  enum class BodyState { kMore, kDone, kOverLimit, kBadFraming };

  void ReadHeader();
  void ReadMoreHeader();
  void OnHeaderBytes(beast::error_code ec, size_t n);
  void ParseHeader();
  void OnHeader(beast::error_code ec);
  bool Admit();
  void RefuseUnread(std::string_view reason);
  void WaitForRoom(uint64_t need);
  void OnRoom(uint64_t granted);
  void StartBody();
  void ReadBody();
  void ContinueBody();
  void OnBodyBytes(beast::error_code ec, size_t n);
  void BodyRead(BodyState state);
  BodyState ParseBody();
  void Dispatch();
  void Prepare();
  void ArmWait(Waiting what, std::chrono::milliseconds d);
  void OnWaitTimer(uint64_t gen);
  void ServeOverloaded(std::string_view reason);
  void ReplaceWithOverloaded(std::string_view reason);
  void Abandon();
  void Finish();
  void Pump();
  void AfterAnswer();
  void Linger();
  void DropIncoming();
  void AnswerAndClose(int status);
  Result<size_t> ReadStreamed(char* dst, size_t n);
  void ReadMoreBody();
  void OnStreamPiece(BodyState state, beast::error_code ec);
  void AppendHead(std::string& h, bool complete);

  static std::string RefusedText() { return "http: answer refused: the server is overloaded"; }

  Result<size_t> TooLarge() {
    body_failed_ = true;
    close_ = true;
    return Fail(std::string(kBodyTooLarge));
  }

  bool Broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

  // Whether a new answer of n bytes may be held for its client without
  // taking what waits for clients past the bound, waiting a little for
  // others to be taken. An answer of any size is held when nothing else is.
  bool RoomToHold(uint64_t n) {
    if (n < kBufferBytes) return true;
    auto fits = [&] {
      uint64_t held = server_->held.load();
      return held == 0 || held + n <= server_->opts.max_held_answer_bytes;
    };
    if (fits() || direct_) return fits();
    std::unique_lock lock(server_->held_mu);
    return server_->held_cv.wait_for(lock, server_->opts.answer_wait_timeout, fits);
  }

  Taker BodyTaker() const { return {trusted_, peer_}; }

  // Gives back the body's room in the shared budget, and a streamed body's
  // handler slot; any thread.
  void ReleaseBody() {
    if (uint64_t n = reserved_.exchange(0)) server_->bodies.Give(n, BodyTaker());
    if (stream_slot_.exchange(false)) server_->streams.Give(1, {false, party_});
  }

  // Keeps room for the unfinished header the read buffer holds; false when
  // there is none. On the loop.
  bool HoldHeader() {
    uint64_t now = buffer_.size();
    if (now > header_held_ && !server_->headers.TryTake(now - header_held_, {false, peer_})) {
      return false;
    }
    if (now < header_held_) server_->headers.Give(header_held_ - now, {false, peer_});
    header_held_ = now;
    return true;
  }
  void ReleaseHeader() {
    if (header_held_ == 0) return;
    server_->headers.Give(header_held_, {false, peer_});
    header_held_ = 0;
  }

  // Keeps the server's count of what read buffers hold. On the loop.
  void NoteBuffered() {
    uint64_t now = buffer_.capacity();
    if (now == noted_) return;
    server_->buffered += now - noted_;
    noted_ = now;
  }

  // Ends the parser of the last request, keeping its header lines' room.
  void DropParser() {
    spare_headers_ = std::move(parser_->headers);
    parser_.reset();
  }

  // Lets go of what the served request holds (its body reader keeps the
  // connection itself alive). Its context stays until the next request
  // replaces it: a fresh default one would cost an allocation per request.
  void ResetRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_query.clear();
    req_.headers.Clear();
    req_.body.reset();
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
    ReleaseHeader();
    if (waiting_ == Waiting::kRoom && server_->bodies.Cancel(room_ticket_)) {
      waiting_ = Waiting::kNothing;
    }
    {
      std::lock_guard lock(mu_);
      broken_ = true;
      server_->Unhold(queued_bytes_);
      queue_.clear();
      queued_bytes_ = 0;
    }
    cv_.notify_all();
    // A request still being read ends here; one still waiting for a handler
    // is taken off the queue; one being handled ends when its handler
    // returns.
    if (phase_ == Phase::kReading) {
      phase_ = Phase::kIdle;
      ReleaseBody();
      server_->RequestDone();
    } else if (phase_ == Phase::kHandling && waiting_ == Waiting::kHandler &&
               server_->Unqueue(this)) {
      Abandon();
    }
    ++wait_gen_;
    wait_armed_ = false;
    wait_timer_.cancel();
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
  // What is not sent at once is moved out of pieces.
  Status Push(std::span<std::string> pieces, bool last) {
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
      size_t sent = 0;
      if (!broken_ && !writing_ && queue_.empty()) sent = SendNow(pieces);
      if (!broken_) {
        for (auto& p : pieces) {
          if (sent >= p.size()) {
            sent -= p.size();
            continue;
          }
          std::string rest = sent == 0 ? std::move(p) : p.substr(sent);
          sent = 0;
          queued_bytes_ += rest.size();
          server_->held += rest.size();
          queue_.push_back(std::move(rest));
        }
      }
      if (!last && queue_.empty()) return {};
      if (last) {
        last_ = true;
        keep_ = !close_ && !aborted_;
        ctx_.reset();
        stream_buf_ = std::string();
      }
    }
    if (direct_) {
      Pump();
    } else {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Pump(); });
    }
    return {};
  }

  // Sends what the socket takes at once; returns how many bytes of pieces,
  // from the first, went out. Under mu_, with no write of the loop's in
  // flight.
  size_t SendNow(std::span<const std::string> pieces) {
    // An answer is a head and a body, or a chunk in up to three pieces.
    std::array<iovec, 8> few;
    std::vector<iovec> many;
    iovec* iov = few.data();
    if (pieces.size() > few.size()) {
      many.resize(pieces.size());
      iov = many.data();
    }
    size_t count = 0;
    for (const auto& p : pieces) {
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    size_t first = 0, sent = 0;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // full, or failed: the loop's write finds out why
      sent += static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return sent;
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
  // Bounds a request's wait for room for its body or for a handler; like the
  // other, re-armed only when it would fire too late.
  asio::steady_timer wait_timer_;
  Clock::time_point wait_deadline_{};
  Clock::time_point wait_at_{};
  bool wait_armed_ = false;
  uint64_t wait_gen_ = 0;
  std::string remote_;
  std::string peer_;  // the address of remote_, without its port
  uint64_t id_;
  // Bounded: a header past its limit, or a framing line past its own, is
  // refused before the buffer is full.
  beast::flat_buffer buffer_;
  uint64_t noted_ = 0;        // buffer_'s capacity as last counted
  uint64_t header_held_ = 0;  // room taken for the unfinished header

  // The loop only.
  std::optional<internal::RequestParser> parser_;
  Headers spare_headers_;
  Phase phase_ = Phase::kIdle;
  Waiting waiting_ = Waiting::kNothing;
  uint64_t room_ticket_ = 0;
  bool closed_ = false;
  uint64_t watch_gen_ = 0;  // the request the hang-up watch is for
  std::vector<std::string> in_flight_;
  BodyPlan plan_;
  bool send_continue_ = false;  // a streamed body's client waits for 100 Continue
  bool body_left_ = false;      // the body was not read to its end
  std::unique_ptr<char[]> linger_buf_;

  // Room taken in the server's body budget for this request, and whether
  // it holds one of the handler slots for streamed bodies. The admission of
  // the request says whom they count for: an operator, or a party (a tenant
  // or the peer's address).
  std::atomic<uint64_t> reserved_{0};
  std::atomic<bool> stream_slot_{false};
  bool trusted_ = true;
  std::string party_;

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
  // A streamed body: what arrived and was not read yet, and how its reading
  // stands.
  std::string stream_buf_;
  size_t stream_pos_ = 0;
  bool stream_reading_ = false;
  bool stream_done_ = false;
  std::optional<Error> stream_error_;

  // The request being served: set on the loop before the handler starts,
  // then the handler's alone until it returns.
  Request req_;
  bool direct_ = false;
  bool streamed_ = false;
  Clock::time_point body_deadline_{};
  uint64_t delivered_ = 0;  // streamed body bytes handed to the handler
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
  bool refused_ = false;
  std::string out_;
  uint64_t written_ = 0;
};

void Conn::AppendHead(std::string& h, bool complete) {
  using namespace std::string_view_literals;
  // Runs once for each answer: the head is written in place, into room
  // sized for it up front, rather than grown piece by piece.
  const bool no_body = BodyForbidden(status_);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  size_t room = 64 + reason.size() + DateHeader().size() + 128;
  for (const auto& f : headers_.Fields()) room += f.name.size() + f.value.size() + 4;
  const size_t start = h.size();
  h.resize_and_overwrite(start + room, [&](char* base, size_t) {
    char* p = base + start;
    auto put = [&p](std::string_view v) {
      std::memcpy(p, v.data(), v.size());
      p += v.size();
    };
    // Header values never carry line breaks onto the wire.
    auto put_clean = [&p](std::string_view v) {
      for (char c : v) *p++ = (c == '\r' || c == '\n') ? ' ' : c;
    };
    auto put_number = [&p](uint64_t n) { p = std::to_chars(p, p + 20, n).ptr; };
    put(version_ >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
    put_number(static_cast<uint64_t>(status_));
    *p++ = ' ';
    put(std::string_view(reason.data(), reason.size()));
    put("\r\n"sv);
    bool has_date = false;
    bool has_length = false;
    for (const auto& f : headers_.Fields()) {
      if (EqualFold(f.name, "Content-Length"sv)) {
        has_length = true;
        if (no_body) continue;
      } else if (EqualFold(f.name, "Connection"sv) || EqualFold(f.name, "Transfer-Encoding"sv)) {
        continue;
      } else if (EqualFold(f.name, "Date"sv)) {
        has_date = true;
      }
      put_clean(f.name);
      put(": "sv);
      put_clean(f.value);
      put("\r\n"sv);
    }
    if (!has_date) {
      put("Date: "sv);
      put(DateHeader());
      put("\r\n"sv);
    }
    if (!no_body) {
      if (complete && !has_length) {
        put("Content-Length: "sv);
        put_number(head_ ? written_ : out_.size());
        put("\r\n"sv);
      } else if (chunked_) {
        put("Transfer-Encoding: chunked\r\n"sv);
      }
    }
    if (close_) {
      put("Connection: close\r\n"sv);
    } else if (version_ < 11) {
      put("Connection: keep-alive\r\n"sv);
    }
    put("\r\n"sv);
    return static_cast<size_t>(p - base);
  });
}

void Conn::ReadHeader() {
  if (closed_) return;
  if (parser_) DropParser();
  parser_.emplace(server_->opts.max_body_bytes);
  // The header lines go into the room the last request's took.
  parser_->headers = std::move(spare_headers_);
  parser_->headers.Clear();
  parser_->header_limit(static_cast<std::uint32_t>(server_->opts.max_header_bytes));
  parser_->body_limit(boost::none);
  ExpiresAfter(server_->opts.read_header_timeout);
  // What is left of the last read (a pipelined request) is parsed first.
  if (buffer_.size() > 0) return ParseHeader();
  // A large header or body read leaves no large buffer behind between
  // requests.
  if (buffer_.capacity() > kBodyReadBytes) {
    buffer_.shrink_to_fit();
    NoteBuffered();
  }
  ReadMoreHeader();
}

// The header is read with the socket's own reads rather than the HTTP
// library's composed read: that one costs more than the rest of answering
// a small request. Its rules are kept: an end of stream before any byte of
// a request is a quiet close, in the middle of one a partial message.
void Conn::ReadMoreHeader() {
  size_t size = beast::read_size(buffer_, 65536);
  if (size == 0) return OnHeader(bhttp::error::buffer_overflow);
  socket_.async_read_some(
      buffer_.prepare(size),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnHeaderBytes(ec, n); });
}

void Conn::OnHeaderBytes(beast::error_code ec, size_t n) {
  buffer_.commit(n);
  NoteBuffered();
  if (ec == asio::error::eof) {
    if (!parser_->got_some()) return OnHeader(bhttp::error::end_of_stream);
    ec = {};
    parser_->put_eof(ec);
    return OnHeader(ec);
  }
  if (ec) return OnHeader(ec);
  ParseHeader();
}

void Conn::ParseHeader() {
  beast::error_code ec;
  size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) {
    // A header still arriving is held in a bound across connections, and
    // from one address, whatever its own limit.
    if (!HoldHeader()) return AnswerAndClose(503);
    return ReadMoreHeader();
  }
  ReleaseHeader();
  OnHeader(ec);
}

void Conn::AnswerAndClose(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  auto wire = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {2}\r\n"
      "Connection: close\r\n\r\n{0} {1}",
      status, std::string_view(reason.data(), reason.size()),
      std::to_string(status).size() + 1 + reason.size()));
  ExpiresAfter(std::chrono::seconds(5));
  // The client may still be sending what was refused: reading on for a
  // while lets it take the answer before the connection goes.
  asio::async_write(socket_, asio::buffer(*wire),
                    [self = shared_from_this(), wire](beast::error_code ec, size_t) {
                      if (ec) return self->Close();
                      self->Linger();
                    });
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
  internal::RequestParser& p = *parser_;
  req_.method = std::move(p.method);
  req_.target = std::move(p.target);
  SplitTarget(req_.target, &req_.path, &req_.raw_query);
  req_.version = p.version;
  std::swap(req_.headers, p.headers);
  req_.remote_address = remote_;
  streamed_ = cut_ = false;
  trusted_ = true;
  party_.clear();
  if (p.is_done()) {
    plan_ = BodyPlan{server_->opts.max_body_bytes};
    return Dispatch();
  }
  plan_ = server_->opts.body_plan ? server_->opts.body_plan(req_)
                                  : BodyPlan{server_->opts.max_body_bytes};
  p.SetBodyPlan(plan_.max_bytes, plan_.streamed);
  auto length = p.content_length();
  if (plan_.max_bytes == 0 || (length && *length > plan_.max_bytes)) {
    // Nothing of a body past its limit is read, nor of one sent to an
    // operation that takes none: the handler answers and the connection
    // closes.
    cut_ = true;
    return Dispatch();
  }
  if (!Admit()) return;
  if (plan_.streamed) {
    // A streamed body holds its handler for as long as it trickles in.
    if (!server_->streams.TryTake(1, {false, party_})) {
      return RefuseUnread("too many streamed request bodies at once");
    }
    stream_slot_ = true;
    streamed_ = true;
    return Dispatch();
  }
  StartBody();
}

// Judges the request from its header before any of its body is read; a
// refused one is answered at once, its body never read. False when it was
// refused.
bool Conn::Admit() {
  if (!server_->opts.admit) {
    party_ = peer_;
    return true;
  }
  Admission a = server_->opts.admit(req_);
  if (a.standing == Admission::Standing::kRefused) {
    cut_ = true;
    Prepare();
    phase_ = Phase::kHandling;
    direct_ = true;
    if (a.refusal) a.refusal(*this);
    if (status_ == 0) WriteHeader(403);
    Finish();
    return false;
  }
  trusted_ = a.standing == Admission::Standing::kOperator;
  party_ = a.party.empty() ? peer_ : std::move(a.party);
  return true;
}

// Answers 503 in place of the handler to a request whose body was never read.
void Conn::RefuseUnread(std::string_view reason) {
  ExpiresNever();
  cut_ = true;
  Prepare();
  phase_ = Phase::kHandling;
  direct_ = true;
  ServeOverloaded(reason);
}

void Conn::WaitForRoom(uint64_t need) {
  std::weak_ptr<Conn> weak = weak_from_this();
  auto executor = socket_.get_executor();
  Server::Impl* server = server_;
  room_ticket_ = server_->bodies.Wait(
      need, BodyTaker(), [weak, executor, server, need, trusted = trusted_, peer = peer_] {
        auto self = weak.lock();
        if (!self) return server->bodies.Give(need, {trusted, peer});
        asio::post(executor, [self, need] { self->OnRoom(need); });
      });
  ArmWait(Waiting::kRoom, server_->opts.body_wait_timeout);
}

void Conn::OnRoom(uint64_t granted) {
  if (closed_ || waiting_ != Waiting::kRoom) {
    // Granted while the request was given up.
    server_->bodies.Give(granted, BodyTaker());
    return;
  }
  reserved_ += granted;
  waiting_ = Waiting::kNothing;
  ContinueBody();
}

void Conn::StartBody() {
  if (parser_->version >= 11 && EqualFold(req_.headers.Get("Expect"), "100-continue")) {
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
  ContinueBody();
}

// Parses what is buffered, then takes room for the next read before making
// it: the room a body holds follows what arrived, a read ahead, so a client
// that announces a body and sends nothing holds next to nothing.
void Conn::ContinueBody() {
  BodyState state = ParseBody();
  if (state != BodyState::kMore) return BodyRead(state);
  size_t next = kBodyReadBytes;
  if (auto length = parser_->content_length()) {
    next = static_cast<size_t>(
        std::min<uint64_t>(next, *length - std::min<uint64_t>(*length, parser_->body.size())));
    next = std::max<size_t>(next, 1);
  }
  uint64_t need = parser_->body.size() + buffer_.size() + next;
  if (need > reserved_) {
    uint64_t more = need - reserved_;
    if (!server_->bodies.TryTake(more, BodyTaker())) return WaitForRoom(more);
    reserved_ += more;
  }
  socket_.async_read_some(
      buffer_.prepare(next),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnBodyBytes(ec, n); });
}

void Conn::OnBodyBytes(beast::error_code ec, size_t n) {
  buffer_.commit(n);
  NoteBuffered();
  if (ec) {
    // The client went away (or the deadline closed the connection) before
    // the body ended.
    ExpiresNever();
    return Close();
  }
  ContinueBody();
}

void Conn::BodyRead(BodyState state) {
  ExpiresNever();
  if (state == BodyState::kBadFraming) return AnswerAndClose(400);
  cut_ = state == BodyState::kOverLimit;
  // The room read ahead that the body did not fill goes back.
  uint64_t keep = cut_ ? 0 : parser_->body.size();
  if (uint64_t had = reserved_.load(); had > keep) {
    reserved_ = keep;
    server_->bodies.Give(had - keep, BodyTaker());
  }
  Dispatch();
}

// Feeds the parser what the read buffer holds. Body bytes leave the buffer
// as they are parsed; what stays is an unfinished chunk-size line or
// trailer section, which must end within its bound.
Conn::BodyState Conn::ParseBody() {
  while (buffer_.size() > 0 && !parser_->is_done()) {
    beast::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) return parser_->over_limit ? BodyState::kOverLimit : BodyState::kBadFraming;
    if (used == 0) break;
  }
  if (parser_->is_done()) return BodyState::kDone;
  if (buffer_.size() > kMaxFramingBytes) return BodyState::kBadFraming;
  return BodyState::kMore;
}

void Conn::ArmWait(Waiting what, std::chrono::milliseconds d) {
  waiting_ = what;
  wait_deadline_ = Clock::now() + d;
  if (closed_ || (wait_armed_ && wait_at_ <= wait_deadline_)) return;
  wait_at_ = wait_deadline_;
  wait_armed_ = true;
  wait_timer_.expires_at(wait_at_);
  wait_timer_.async_wait([self = shared_from_this(), gen = ++wait_gen_](beast::error_code) {
    self->OnWaitTimer(gen);
  });
}

void Conn::OnWaitTimer(uint64_t gen) {
  if (gen != wait_gen_) return;  // re-armed or closed meanwhile
  wait_armed_ = false;
  if (closed_ || waiting_ == Waiting::kNothing) return;
  if (Clock::now() < wait_deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_deadline_ - Clock::now());
    return ArmWait(waiting_, left);
  }
  if (waiting_ == Waiting::kRoom) {
    // Granted meanwhile: the grant is on its way and the body will be read.
    if (!server_->bodies.Cancel(room_ticket_)) return;
    waiting_ = Waiting::kNothing;
    RefuseUnread("no room for the request body");
  } else if (waiting_ == Waiting::kHandler) {
    // Taken by a handler meanwhile: it runs.
    if (!server_->Unqueue(this)) return;
    waiting_ = Waiting::kNothing;
    ++watch_gen_;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the hang-up watch
    direct_ = true;
    ServeOverloaded("no handler came free");
  }
}

// Sets up the exchange of the request in req_: its context, its body as the
// handler will read it, and a fresh answer. On the loop.
void Conn::Prepare() {
  Context ctx = Context::Cancelable();
  req_.context = ctx;
  // The connection itself is the body: it lives as long as the request.
  req_.body = std::shared_ptr<BodyReader>(shared_from_this(), static_cast<BodyReader*>(this));
  body_ = streamed_ || cut_ ? std::string() : std::move(parser_->body);
  body_pos_ = 0;
  delivered_ = 0;
  body_failed_ = false;
  limit_ = plan_.max_bytes;
  body_deadline_ = Clock::now() + server_->opts.body_read_timeout;
  headers_.Clear();
  status_ = 0;
  version_ = req_.version;
  head_ = req_.method == "HEAD";
  head_sent_ = chunked_ = aborted_ = refused_ = false;
  // A body cut short leaves the rest of it on the wire; a streamed one is
  // judged once its handler returns.
  body_left_ = cut_;
  close_ = !parser_->keep_alive() || cut_;
  send_continue_ =
      streamed_ && parser_->version >= 11 && EqualFold(req_.headers.Get("Expect"), "100-continue");
  out_.clear();
  written_ = 0;
  if (!streamed_) DropParser();
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    last_ = keep_ = false;
    stream_buf_.clear();
    stream_pos_ = 0;
    stream_reading_ = stream_done_ = false;
    stream_error_.reset();
  }
}

void Conn::Dispatch() {
  Prepare();
  phase_ = Phase::kHandling;
  // A streamed body is read by the loop, which must not wait on it.
  direct_ = !streamed_ && server_->opts.direct && server_->opts.direct(req_);
  if (direct_) return Serve();
  // A streamed body's own reads notice a client that hangs up.
  if (!streamed_) WatchForHangUp(req_.context);
  ArmWait(Waiting::kHandler, server_->opts.handler_wait_timeout);
  server_->Submit(shared_from_this());
}

void Conn::Serve() {
  try {
    server_->handler(*this, req_);
  } catch (const std::exception& e) {
    Logf("http: handler of {} {} failed: {}", req_.method, req_.path, e.what());
    if (!head_sent_) {
      headers_.Clear();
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

// Answers 503 in place of the handler; on the loop, for a request that no
// handler has.
void Conn::ServeOverloaded(std::string_view reason) {
  ReplaceWithOverloaded(reason);
  Finish();
}

void Conn::ReplaceWithOverloaded(std::string_view reason) {
  headers_.Clear();
  status_ = 0;
  out_.clear();
  written_ = 0;
  chunked_ = false;
  close_ = true;
  headers_.Set("Retry-After", server_->retry_after);
  if (server_->opts.overloaded) {
    try {
      server_->opts.overloaded(*this, req_, reason);
    } catch (const std::exception& e) {
      Logf("http: overload answer of {} {} failed: {}", req_.method, req_.path, e.what());
      status_ = 0;
    }
  }
  if (status_ == 0) {
    headers_.Clear();
    headers_.Set("Retry-After", server_->retry_after);
    headers_.Set("Content-Type", "text/plain; charset=utf-8");
    status_ = 503;
    out_ = fmt::format("503 Service Unavailable: {}\n", reason);
    written_ = out_.size();
  }
  refused_ = true;
}

// A request still waiting for a handler whose connection ended: it is
// dropped as if answered. On the loop.
void Conn::Abandon() {
  waiting_ = Waiting::kNothing;
  ReleaseBody();
  req_.context.Cancel();
  ResetRequest();
  body_ = std::string();
  {
    std::lock_guard lock(mu_);
    ctx_.reset();
  }
  phase_ = Phase::kIdle;
  server_->RequestDone();
}

void Conn::Finish() {
  if (server_->stopping) close_ = true;
  if (streamed_) {
    std::lock_guard lock(mu_);
    // What the handler left of its body is still on the wire.
    if (!stream_done_) close_ = true;
  }
  if (status_ == 0) WriteHeader(200);
  // A whole answer is its head and its body; the head is written into this
  // thread's buffer, kept from one answer to the next.
  auto& whole = AnswerPieces();
  whole[0].clear();
  std::vector<std::string> rest;
  std::span<std::string> pieces;
  // A broken answer is never completed: no final chunk, no buffered rest
  // (Push drops what a broken connection is handed).
  if (!aborted_) {
    if (!head_sent_) {
      AppendHead(whole[0], true);
      if (!head_ && !BodyForbidden(status_)) whole[1] = std::move(out_);
      pieces = whole;
    } else {
      TakeBody(rest);
      if (chunked_) rest.emplace_back("0\r\n\r\n");
      pieces = rest;
    }
  }
  out_ = std::string();
  ResetRequest();
  body_ = std::string();
  ReleaseBody();
  req_.context.Cancel();
  (void)Push(pieces, true);
  // The body, sent or queued by now, is not kept for the thread's next answer.
  whole[1] = std::string();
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
      size_t done = std::min(sent, self->queued_bytes_);
      self->queued_bytes_ -= done;
      self->server_->Unhold(done);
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
  waiting_ = Waiting::kNothing;
  if (!direct_) {
    ++watch_gen_;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the hang-up watch
  }
  bool keep, left, reading;
  {
    std::lock_guard lock(mu_);
    keep = keep_ && !broken_;
    left = body_left_ || (streamed_ && !stream_done_);
    reading = stream_reading_;
  }
  server_->RequestDone();
  if (keep && !server_->stopping) {
    // The client sends its next request only once it has this answer: read
    // at once, the socket is still empty and the read costs a system call
    // for nothing. Behind the loop's other ready work, the request has
    // mostly arrived by then.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
    return;
  }
  if (left && !reading && !closed_) return Linger();
  Close();
}

// The answer is out and the connection ends, but the client may still be
// sending the body nobody read: reading on (and dropping it) for a little
// while lets the client take the answer before the connection goes.
void Conn::Linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  // Nothing read from here on is kept.
  ReleaseBody();
  buffer_.clear();
  buffer_.shrink_to_fit();
  NoteBuffered();
  linger_buf_ = std::make_unique<char[]>(kLingerBytes);
  ExpiresAfter(kLingerTime);
  DropIncoming();
}

void Conn::DropIncoming() {
  socket_.async_read_some(asio::buffer(linger_buf_.get(), kLingerBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec || self->closed_) return self->Close();
                            self->DropIncoming();
                          });
}

// A streamed body, read on the handler's task: takes what the loop read,
// asking it for more when nothing is left.
Result<size_t> Conn::ReadStreamed(char* dst, size_t n) {
  if (body_failed_) return Fail(std::string(kBodyTooLarge));
  if (n == 0) return size_t{0};
  std::unique_lock lock(mu_);
  for (;;) {
    size_t avail = stream_buf_.size() - stream_pos_;
    if (avail > 0) {
      uint64_t room = delivered_ < limit_ ? limit_ - delivered_ : 0;
      if (room == 0) return TooLarge();
      size_t take = static_cast<size_t>(std::min<uint64_t>({n, avail, room}));
      std::memcpy(dst, stream_buf_.data() + stream_pos_, take);
      stream_pos_ += take;
      delivered_ += take;
      if (stream_pos_ == stream_buf_.size()) {
        stream_buf_.clear();
        stream_pos_ = 0;
      }
      return take;
    }
    if (stream_error_) {
      if (IsBodyTooLarge(*stream_error_)) return TooLarge();
      return Fail(*stream_error_);
    }
    if (stream_done_) return size_t{0};
    if (broken_) return Fail("http: connection closed");
    if (Clock::now() >= body_deadline_) {
      broken_ = true;
      close_ = true;
      lock.unlock();
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
      return Fail("http: reading request body: timed out");
    }
    if (!stream_reading_) {
      stream_reading_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadMoreBody(); });
    }
    cv_.wait_until(lock, body_deadline_);
  }
}

// On the loop: reads the next piece of a streamed body.
void Conn::ReadMoreBody() {
  if (closed_) return;
  if (send_continue_) {
    send_continue_ = false;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) {
                          {
                            std::lock_guard lock(self->mu_);
                            self->stream_reading_ = false;
                            self->stream_error_ =
                                Error("http: reading request body: " + ErrorText(ec));
                          }
                          self->cv_.notify_all();
                          return;
                        }
                        self->ReadMoreBody();
                      });
    return;
  }
  // What arrived with the header, or with the last read, is taken first.
  BodyState state = ParseBody();
  if (state != BodyState::kMore || !parser_->body.empty()) return OnStreamPiece(state, {});
  socket_.async_read_some(buffer_.prepare(kBodyReadBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->buffer_.commit(n);
                            self->NoteBuffered();
                            if (ec) return self->OnStreamPiece(BodyState::kMore, ec);
                            self->OnStreamPiece(self->ParseBody(), {});
                          });
}

void Conn::OnStreamPiece(BodyState state, beast::error_code ec) {
  if (!parser_) return;
  std::string piece = std::move(parser_->body);
  parser_->body = std::string();
  {
    std::lock_guard lock(mu_);
    stream_reading_ = false;
    if (stream_buf_.empty()) {
      stream_buf_ = std::move(piece);
      stream_pos_ = 0;
    } else {
      stream_buf_ += piece;
    }
    if (state == BodyState::kDone) {
      stream_done_ = true;
    } else if (state == BodyState::kOverLimit) {
      stream_error_ = Error(std::string(kBodyTooLarge));
    } else if (state == BodyState::kBadFraming) {
      stream_error_ = Error("http: reading request body: malformed chunk framing");
    } else if (ec) {
      stream_error_ = Error("http: reading request body: " + ErrorText(ec));
    }
  }
  cv_.notify_all();
}

void Server::Impl::Submit(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(pool_mu);
    conn->queued_ = true;
    pending.push_back(Queued{std::move(conn), Clock::now()});
    NoteOldestWaitLocked();
  }
  pool_cv.notify_one();
}

bool Server::Impl::Unqueue(const Conn* conn) {
  std::shared_ptr<Conn> dropped;  // released after the lock
  std::lock_guard lock(pool_mu);
  if (!conn->queued_) return false;
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const Queued& q) { return q.conn.get() == conn; });
  if (it == pending.end()) return false;
  it->conn->queued_ = false;
  dropped = std::move(it->conn);
  pending.erase(it);
  NoteOldestWaitLocked();
  return true;
}

void Server::Impl::WorkerLoop(int index) {
  std::unique_lock lock(pool_mu);
  for (;;) {
    pool_cv.wait(lock, [&] { return pool_closed || !pending.empty(); });
    // Past the shutdown: what still waits is not started.
    if (pool_closed) return;
    std::shared_ptr<Conn> conn = std::move(pending.front().conn);
    pending.pop_front();
    conn->queued_ = false;
    NoteOldestWaitLocked();
    load->Started(index);
    lock.unlock();
    conn->Serve();
    conn.reset();
    load->Finished(index);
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
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(pool_mu);
    dropped.swap(pending);
    for (auto& q : dropped) q.conn->queued_ = false;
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
  for (int i = 0; i < impl_->worker_count; ++i) {
    impl_->workers.emplace_back([this, i] { impl_->WorkerLoop(i); });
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
