// The reading side of a connection: its requests' headers, then their
// bodies, whole into memory or piece by piece as a streamed body's handler
// asks, each within its bound whatever the framing.

#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "crypto/hmac.h"
#include "http/connection.h"
#include "http/sender.h"
#include "http/server_impl.h"

namespace steerd::http {

Result<size_t> Conn::Read(char* dst, size_t n) {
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

Result<size_t> Conn::TooLarge() {
  body_failed_ = true;
  close_ = true;
  return Fail(std::string(kBodyTooLarge));
}

void Conn::NoteBuffered() {
  uint64_t now = buffer_.capacity();
  if (now == noted_) return;
  server_->buffered += now - noted_;
  noted_ = now;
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
  // requests: an idle connection holds no more than a first read takes.
  if (buffer_.capacity() > kFirstReadBytes) {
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
  if (header_evicted_) {
    header_evicted_ = false;
    if (closed_) return;
    return AnswerAndClose(503);
  }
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
  // A first read takes little, so that idle connections hold little; what
  // the socket holds beyond it is taken before the header counts as still
  // arriving, so that a header that came whole needs no room.
  for (bool unread = true;; unread = false) {
    ec = {};
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) break;
    if (unread && TakeWaiting()) continue;
    // A header still arriving is held in a bound across connections, and
    // from one sender, whatever its own limit.
    if (!HoldHeader()) return AnswerAndClose(503);
    return ReadMoreHeader();
  }
  ReleaseHeader();
  OnHeader(ec);
}

bool Conn::TakeWaiting() {
  // Never more than the header's limit and a byte: past that, the parser
  // refuses it, however much more comes.
  size_t limit = server_->opts.max_header_bytes + 1;
  size_t room = std::min(buffer_.max_size(), limit) - std::min(buffer_.size(), limit);
  beast::error_code ec;
  size_t waiting = room == 0 ? 0 : socket_.available(ec);
  if (ec || waiting == 0) return false;
  auto into = buffer_.prepare(std::min(waiting, room));
  ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (n <= 0) return false;
  buffer_.commit(static_cast<size_t>(n));
  NoteBuffered();
  return true;
}

bool Conn::HoldHeader() {
  return server_->headers.Hold(&header_ticket_, buffer_.size(),
                               {weak_from_this(), peer_, PeerAddress(remote_), from_front_});
}

void Conn::ReleaseHeader() {
  server_->headers.Release(header_ticket_);
  header_ticket_ = 0;
}

void Conn::HeaderEvicted(uint64_t ticket) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), ticket] { self->OnHeaderEvicted(ticket); });
}

void Conn::OnHeaderEvicted(uint64_t ticket) {
  // A header that ended meanwhile, or a connection that did, lost nothing.
  if (closed_ || ticket != header_ticket_) return;
  header_ticket_ = 0;
  header_evicted_ = true;
  beast::error_code ignored;
  socket_.cancel(ignored);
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
  NoteSender();
  streamed_ = cut_ = direct_ = false;
  trusted_ = true;
  anonymous_ = false;
  party_.clear();
  plan_ = server_->opts.body_plan ? server_->opts.body_plan(req_)
                                  : BodyPlan{server_->opts.max_body_bytes};
  if (p.is_done()) {
    // No body to read: of its plan, only what its handler holds counts.
    plan_ = BodyPlan{.max_bytes = server_->opts.max_body_bytes, .long_running = plan_.long_running};
    return AdmitUnread();
  }
  p.SetBodyLimit(plan_.max_bytes);
  auto length = p.content_length();
  if (plan_.max_bytes == 0 || (length && *length > plan_.max_bytes)) {
    // Nothing of a body past its limit is read, nor of one sent to an
    // operation that takes none: the handler answers and the connection
    // closes.
    cut_ = true;
    return AdmitUnread();
  }
  // A body to read is judged before any of it is, which one without a
  // valid credential never is.
  if (!Admit(/*judge=*/true)) return;
  if (plan_.streamed) {
    if (!TakeStreamSlot()) return;
    streamed_ = true;
    return Dispatch();
  }
  // A body takes room as its bytes arrive, whatever length it declares: a
  // client that trickles bytes holds no more than it sent.
  ReserveBody();
}

void Conn::NoteSender() {
  sender_ = peer_;
  const auto& front = server_->opts.front;
  if (!front || front->key.empty()) return;
  Headers& h = req_.headers;
  std::string_view client = TrimSpace(h.Get(front->client_header));
  if (h.Count(front->key_header) == 1 && h.Count(front->client_header) == 1 && !client.empty() &&
      crypto::ConstantTimeEqual(h.Get(front->key_header), front->key)) {
    sender_ = SenderOf(client);
    // The front's next connections from this address hold the room kept
    // for it from their first header on.
    if (!from_front_) server_->headers.NoteFrontPeer(PeerAddress(remote_));
    from_front_ = true;
  }
  // No handler sees the key, nor a client's own copy of the fields.
  h.Remove(front->key_header);
  h.Remove(front->client_header);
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
  body_begun_ = true;
  ContinueBody();
}

// Parses what is buffered, then makes sure of room for the next read before
// making it: a body holds room for what arrived and a read ahead. A declared
// body of which a read ahead arrived within the last second takes room for
// the rest of its length at once, so that the bodies under way each end
// rather than all waiting half way for room; should its bytes slow down, it
// gives that back (see OnWaitTimer).
void Conn::ContinueBody() {
  BodyState state = ParseBody();
  if (state != BodyState::kMore) return BodyRead(state);
  uint64_t arrived = parser_->body.size() + buffer_.size();
  if (waiting_ != Waiting::kBytes) {
    pace_mark_ = arrived;
    ArmWait(Waiting::kBytes, kBodyPace);
  }
  size_t next = NextBodyRead();
  uint64_t need = RoomFor(arrived + next);
  if (need > reserved_) {
    auto length = parser_->content_length();
    if (length && ArrivedSince(pace_mark_) >= kBodyReadBytes) need = std::max(need, *length);
    uint64_t more = need - reserved_;
    if (!server_->bodies.TryTake(more, BodyTaker())) return WaitForRoom(more);
    reserved_ += more;
  }
  // A body with room for all of it gets its memory in one piece; another
  // grows as its bytes come.
  if (auto length = parser_->content_length();
      length && reserved_ >= *length && parser_->body.capacity() < *length) {
    parser_->body.reserve(static_cast<size_t>(*length));
  }
  socket_.async_read_some(
      buffer_.prepare(next),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnBodyBytes(ec, n); });
}

size_t Conn::NextBodyRead() {
  size_t next = kBodyReadBytes;
  if (auto length = parser_->content_length()) {
    next = static_cast<size_t>(
        std::min<uint64_t>(next, *length - std::min<uint64_t>(*length, parser_->body.size())));
    next = std::max<size_t>(next, 1);
  }
  return next;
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
  waiting_ = Waiting::kNothing;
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
  BodyBytes piece = std::move(parser_->body);
  parser_->body = BodyBytes();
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

}  // namespace steerd::http
