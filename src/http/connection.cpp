// A connection's life: from its first request through each exchange (its
// request prepared, handed to a handler or run on the loop, its answer
// finished) to its end, with the deadlines that bound each step.

#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/log.h"
#include "http/sender.h"
#include "http/server_impl.h"

namespace steerd::http {

std::string_view PeerAddress(std::string_view remote) {
  if (remote.starts_with('[')) return remote.substr(0, remote.find(']') + 1);
  return remote.substr(0, remote.rfind(':'));
}

std::string ErrorText(const beast::error_code& ec) { return ec.message(); }

Conn::Conn(Server::Impl* server, tcp::socket socket, uint64_t id)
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
  peer_ = SenderOf(PeerAddress(remote_));
}

Conn::~Conn() {
  ReleaseBody();
  ReleaseLongSlot();
  ReleaseHandlerSlot();
  ReleaseHeader();
  server_->buffered -= noted_;
  std::lock_guard lock(server_->mu);
  server_->conns.erase(id_);
}

void Conn::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Conn::ShutdownIfIdle() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::kHandling) self->Close();
  });
}

void Conn::ForceClose() {
  {
    std::lock_guard lock(mu_);
    if (ctx_) ctx_->Cancel();
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

bool Conn::Broken() {
  std::lock_guard lock(mu_);
  return broken_;
}

void Conn::DropParser() {
  spare_headers_ = std::move(parser_->headers);
  parser_.reset();
}

void Conn::ResetRequest() {
  req_.method.clear();
  req_.target.clear();
  req_.path.clear();
  req_.raw_query.clear();
  req_.headers.Clear();
  req_.body.reset();
}

void Conn::Close() {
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
  } else if (phase_ == Phase::kHandling && waiting_ == Waiting::kHandler && LeaveHandlerQueue()) {
    Abandon();
  } else if (phase_ == Phase::kHandling && waiting_ == Waiting::kLongTurn && LeaveLongQueue()) {
    Abandon();
  }
  ++wait_gen_;
  wait_armed_ = false;
  wait_timer_.cancel();
  // A file answer waiting for its file to fill ends now, not once it fills.
  if (file_started_) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->SendFilePart(); });
  }
}

void Conn::SetDeadline(Clock::time_point at) {
  deadline_ = at;
  // An armed timer that fires no later looks at the deadline then.
  if (closed_ || (timer_armed_ && timer_at_ <= at)) return;
  ArmTimer(at);
}

void Conn::ArmTimer(Clock::time_point at) {
  timer_at_ = at;
  timer_armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait(
      [self = shared_from_this(), gen = ++timer_gen_](beast::error_code) { self->OnTimer(gen); });
}

void Conn::OnTimer(uint64_t gen) {
  if (gen != timer_gen_) return;  // re-armed or closed meanwhile
  timer_armed_ = false;
  if (closed_ || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return ArmTimer(deadline_);
  // A client taking the answers at the floor rate keeps its connection.
  if (floor_running_ && FloorKept()) return ExpiresAfter(FloorLook());
  Close();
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
    EndHangUpWatch();
    RefuseUnread("no room for the request body");
  } else if (waiting_ == Waiting::kBytes) {
    uint64_t arrived = parser_->body.size() + buffer_.size();
    if (ArrivedSince(pace_mark_) < kBodyReadBytes) GiveBackUnreceived();
    pace_mark_ = arrived;
    ArmWait(Waiting::kBytes, kBodyPace);
  } else if (waiting_ == Waiting::kHandler) {
    // Its party's turn came meanwhile, or a handler took it: it runs.
    if (!LeaveHandlerQueue()) return;
    RefuseWaiting("no handler came free");
  } else if (waiting_ == Waiting::kLongTurn) {
    if (!LeaveLongQueue()) return;
    RefuseWaiting("no long operation ended in time");
  }
}

// Answers 503 to a request that waited for a handler or a long turn and
// waits no more.
void Conn::RefuseWaiting(std::string_view reason) {
  EndHangUpWatch();
  direct_ = true;
  ServeOverloaded(reason);
}

void Conn::WatchForHangUp(std::optional<Context> ctx) {
  socket_.async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(socket_.get_executor(), [self = shared_from_this(), ctx,
                                                   gen = watch_gen_](beast::error_code ec) {
        if (ec || self->closed_ || gen != self->watch_gen_) return;
        const int fd = self->socket_.native_handle();
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 && self->waiting_ == Waiting::kRoom) {
          // The body's bytes, which wait unread until there is room for
          // them: the socket stays readable, so whether the client ended
          // behind them is looked at now and then.
          pollfd p{fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 0) == 1 && p.revents != 0) {
            n = 0;
          } else {
            auto look =
                std::make_shared<asio::steady_timer>(self->socket_.get_executor(), kHangUpLook);
            return look->async_wait(
                [weak = self->weak_from_this(), ctx, gen, look](beast::error_code) {
                  auto again = weak.lock();
                  if (again && !again->closed_ && gen == again->watch_gen_) {
                    again->WatchForHangUp(ctx);
                  }
                });
          }
        }
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // Readiness left over from the bytes of the body: watch on.
          return self->WatchForHangUp(ctx);
        }
        if (ctx) ctx->Cancel();
        // One gone while it waits for room, its party's turn at a handler or
        // a long turn leaves the queue at once; one that a handler took ends
        // with its handler.
        switch (self->waiting_) {
          case Waiting::kHandler:
            if (self->LeaveHandlerQueue()) {
              self->Abandon();
              self->Close();
            }
            break;
          case Waiting::kRoom:
          case Waiting::kLongTurn:
            self->Close();
            break;
          default:
            break;
        }
      }));
}

void Conn::EndHangUpWatch() {
  ++watch_gen_;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

// Sets up the exchange of the request in req_: its context, its body as the
// handler will read it, and a fresh answer. On the loop.
void Conn::Prepare() {
  Context ctx = Context::Cancelable();
  req_.context = ctx;
  // The connection itself is the body: it lives as long as the request.
  req_.body = std::shared_ptr<BodyReader>(shared_from_this(), static_cast<BodyReader*>(this));
  body_ = streamed_ || cut_ ? BodyBytes() : std::move(parser_->body);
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
  // Only a request without a body to read may run on the loop (see
  // AdmitUnread).
  if (direct_) return Serve();
  // A long-running request past its share of the handlers would wait for
  // one behind those that hold theirs for many seconds, and keep every
  // other request waiting too: it waits for a long one to end without a
  // handler, or is told at once to come back when enough wait already.
  // Whatever it sent (a body its operation reads, a body cut short, a
  // body sent where none is read), it runs as long as its operation may.
  bool long_run = plan_.long_running;
  if (long_run) {
    long_trusted_ = trusted_;
    long_party_ = party_;
  }
  if (long_run && !server_->long_requests.TryTake(1, LongTaker())) {
    if (!WaitForLongTurn()) {
      direct_ = true;
      return ServeOverloaded("too many long operations at once");
    }
    if (!streamed_) WatchForHangUp(req_.context);
    return;
  }
  if (long_run) long_slot_ = true;
  // A streamed body's own reads notice a client that hangs up.
  if (!streamed_) WatchForHangUp(req_.context);
  QueueForHandler();
}

void Conn::QueueForHandler() {
  handler_trusted_ = trusted_;
  handler_party_ = party_;
  handler_anonymous_ = anonymous_ && server_->anonymous_handlers;
  ArmWait(Waiting::kHandler, server_->opts.handler_wait_timeout);
  if (server_->handlers.TryTake(1, HandlerTaker())) {
    handler_slot_ = true;
    return server_->pool.Submit(shared_from_this());
  }
  // Its party holds all it may (or every handler is taken): it waits for
  // its turn holding none, operators' requests first, then party by party.
  std::weak_ptr<Conn> weak = weak_from_this();
  auto executor = socket_.get_executor();
  Server::Impl* server = server_;
  auto granted = [weak, executor, server, trusted = handler_trusted_, party = handler_party_,
                  anonymous = handler_anonymous_] {
    auto self = weak.lock();
    if (!self) return server->handlers.Give(1, {trusted, party, anonymous});
    asio::post(executor, [self] { self->OnHandlerSlot(); });
  };
  auto ticket = server_->handlers.Wait(1, HandlerTaker(), std::move(granted));
  if (!ticket) {
    waiting_ = Waiting::kNothing;
    return RefuseWaiting("too many requests of the same client or tenant wait for a handler");
  }
  handler_ticket_ = *ticket;
}

bool Conn::LeaveHandlerQueue() {
  if (handler_ticket_ != 0 ? !server_->handlers.Cancel(handler_ticket_)
                           : !server_->pool.Unqueue(this)) {
    return false;
  }
  handler_ticket_ = 0;
  waiting_ = Waiting::kNothing;
  return true;
}

// On the loop, once its party's turn at a handler came.
void Conn::OnHandlerSlot() {
  if (closed_ || waiting_ != Waiting::kHandler || handler_ticket_ == 0) {
    // Given up meanwhile (its client gone, or past its wait).
    server_->handlers.Give(1, HandlerTaker());
    if (closed_ && phase_ == Phase::kHandling && waiting_ == Waiting::kHandler) Abandon();
    return;
  }
  handler_ticket_ = 0;
  handler_slot_ = true;
  server_->pool.Submit(shared_from_this());
}

void Conn::ReleaseHandlerSlot() {
  if (handler_slot_.exchange(false)) server_->handlers.Give(1, HandlerTaker());
}

bool Conn::WaitForLongTurn() {
  if (server_->opts.max_waiting_long_requests <= 0 ||
      !server_->long_places.TryTake(1, LongTaker())) {
    return false;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  auto executor = socket_.get_executor();
  Server::Impl* server = server_;
  auto ticket = server_->long_requests.Wait(
      1, LongTaker(), [weak, executor, server, trusted = long_trusted_, party = long_party_] {
        server->long_places.Give(1, {trusted, party});
        auto self = weak.lock();
        if (!self) return server->long_requests.Give(1, {trusted, party});
        asio::post(executor, [self] { self->OnLongTurn(); });
      });
  // Its places bound its waiters first.
  if (!ticket) {
    server_->long_places.Give(1, LongTaker());
    return false;
  }
  long_ticket_ = *ticket;
  ArmWait(Waiting::kLongTurn, server_->opts.long_turn_timeout);
  return true;
}

bool Conn::LeaveLongQueue() {
  if (!server_->long_requests.Cancel(long_ticket_)) return false;
  server_->long_places.Give(1, LongTaker());
  waiting_ = Waiting::kNothing;
  return true;
}

// On the loop, once a long-running request ended and gave this one its slot.
void Conn::OnLongTurn() {
  if (closed_ || waiting_ != Waiting::kLongTurn) {
    // Given up meanwhile (its client gone): the slot goes to the next.
    server_->long_requests.Give(1, LongTaker());
    if (closed_ && phase_ == Phase::kHandling && waiting_ == Waiting::kLongTurn) Abandon();
    return;
  }
  long_slot_ = true;
  QueueForHandler();
}

void Conn::Serve() {
  try {
    server_->handler(*this, req_);
  } catch (const std::exception& e) {
    Logf("http: handler of {} {} failed: {}", req_.method, req_.path, e.what());
    if (!head_sent_) {
      file_.reset();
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

void Conn::ReleaseLongSlot() {
  if (long_slot_.exchange(false)) server_->long_requests.Give(1, LongTaker());
}

// A request still waiting for a handler whose connection ended: it is
// dropped as if answered. On the loop.
void Conn::Abandon() {
  waiting_ = Waiting::kNothing;
  handler_ticket_ = 0;
  ReleaseBody();
  ReleaseLongSlot();
  ReleaseHandlerSlot();
  req_.context.Cancel();
  ResetRequest();
  body_ = BodyBytes();
  {
    std::lock_guard lock(mu_);
    ctx_.reset();
  }
  phase_ = Phase::kIdle;
  server_->RequestDone();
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

}  // namespace steerd::http
