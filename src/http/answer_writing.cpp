// The writing side of a connection: the handler's answer buffered, then
// sent from the handler's thread as far as the socket takes it and by the
// loop after that, within the bound on answers held for slow clients.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "http/connection.h"
#include "http/server_impl.h"

namespace steerd::http {
namespace {

// Where a thread puts an answer together: its head, then its body.
std::array<std::string, 2>& AnswerPieces() {
  thread_local std::array<std::string, 2> pieces;
  return pieces;
}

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

}  // namespace

bool BodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

void Conn::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Status Conn::Write(std::string_view bytes) {
  if (refused_) return Fail(RefusedText());
  if (status_ == 0) WriteHeader(200);
  if (Broken()) return Fail("http: connection closed");
  written_ += bytes.size();
  if (head_ || BodyForbidden(status_)) return {};
  out_.append(bytes);
  if (out_.size() >= kBufferBytes) return Flush();
  return {};
}

Status Conn::WriteOwned(std::string bytes) {
  if (!out_.empty() || bytes.size() < kBufferBytes) return Write(std::string_view(bytes));
  if (refused_) return Fail(RefusedText());
  if (status_ == 0) WriteHeader(200);
  if (Broken()) return Fail("http: connection closed");
  written_ += bytes.size();
  if (head_ || BodyForbidden(status_)) return {};
  out_ = std::move(bytes);
  return Flush();
}

Status Conn::Flush() {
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

void Conn::Abort() {
  // A refusal in place of the answer is a whole answer of its own.
  if (refused_) return;
  aborted_ = true;
  close_ = true;
}

bool Conn::RoomToHold(uint64_t n) {
  if (n < kBufferBytes) return true;
  auto fits = [&] {
    uint64_t held = server_->held.load();
    return held == 0 || held + n <= server_->opts.max_held_answer_bytes;
  };
  if (fits() || direct_) return fits();
  std::unique_lock lock(server_->held_mu);
  return server_->held_cv.wait_for(lock, server_->opts.answer_wait_timeout, fits);
}

Status Conn::Push(std::span<std::string> pieces, bool last) {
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
    handed_ += sent;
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
      stream_buf_ = BodyBytes();
    }
  }
  if (direct_) {
    Pump();
  } else {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Pump(); });
  }
  return {};
}

uint64_t Conn::Acked(uint64_t* unacked) {
  uint64_t handed;
  {
    std::lock_guard lock(mu_);
    handed = handed_;
  }
  int held = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &held) != 0) held = 0;
  uint64_t left = std::min<uint64_t>(handed, static_cast<uint64_t>(std::max(0, held)));
  if (unacked) *unacked = left;
  return handed - left;
}

std::chrono::milliseconds Conn::FloorLook() const {
  return std::max(std::chrono::milliseconds(1),
                  server_->opts.answer_floor_period / static_cast<int>(kFloorLooks));
}

void Conn::StartFloor() {
  if (floor_running_) return;
  floor_running_ = true;
  size_t looks = kFloorLooks;
  // The trusted front passes a file answer on only as its own client takes
  // it, in bursts far apart (see ServerOptions::front_file_floor_period);
  // such an answer holds nothing another request needs while it waits.
  if (file_ && from_front_) {
    looks = std::max<size_t>(looks, server_->opts.front_file_floor_period / FloorLook());
  }
  floor_looks_.assign(looks, Acked());
  floor_ticks_ = 0;
  ExpiresAfter(FloorLook());
}

bool Conn::FloorKept() {
  uint64_t unacked = 0;
  const uint64_t acked = Acked(&unacked);
  // The look a whole period ago: a client is judged over a period, not
  // between two looks, since what it takes shows in bursts (a window the
  // client's socket opens only once a part of its buffer is free, an edge
  // that writes on only once a third of its own is).
  uint64_t& then = floor_looks_[floor_ticks_ % floor_looks_.size()];
  const bool judged = ++floor_ticks_ > floor_looks_.size();
  // The floor's rate over the period judged.
  const uint64_t floor = server_->opts.answer_floor_bytes * floor_looks_.size() / kFloorLooks;
  // Taking all the socket held is taking all there was to take (a file
  // answer may wait for its file to fill).
  const bool kept = !judged || acked >= then + floor || unacked == 0;
  then = acked;
  return kept;
}

size_t Conn::SendNow(std::span<const std::string> pieces) {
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

void Conn::TakeBody(std::vector<std::string>& pieces) {
  if (out_.empty()) return;
  if (chunked_) pieces.push_back(fmt::format("{:x}\r\n", out_.size()));
  pieces.push_back(std::move(out_));
  out_ = std::string();
  if (chunked_) pieces.emplace_back("\r\n");
}

void Conn::StartStreaming() {
  if (BodyForbidden(status_) || head_) return;
  if (headers_.Has("Content-Length")) return;
  if (version_ >= 11) {
    chunked_ = true;
  } else {
    close_ = true;  // the end of the body is the end of the connection
  }
}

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
  body_ = BodyBytes();
  ReleaseBody();
  ReleaseLongSlot();
  ReleaseHandlerSlot();
  req_.context.Cancel();
  (void)Push(pieces, true);
  // The body, sent or queued by now, is not kept for the thread's next answer.
  whole[1] = std::string();
}

void Conn::Pump() {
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
  if (in_flight_.empty()) {
    if (!file_) return AfterAnswer();
    file_started_ = true;
    return SendFilePart();
  }
  flight_piece_ = flight_offset_ = 0;
  // Bytes wait for the client from here on: it takes them at the floor
  // rate or the connection closes (see FloorKept).
  StartFloor();
  WriteSome();
}

void Conn::WriteSome() {
  // Unused entries stay empty, which the socket skips: a fixed sequence
  // costs no allocation per write.
  std::array<asio::const_buffer, 8> buffers;
  size_t count = 0;
  for (size_t i = flight_piece_; i < in_flight_.size() && count < buffers.size(); ++i) {
    std::string_view piece = in_flight_[i];
    if (i == flight_piece_) piece.remove_prefix(flight_offset_);
    buffers[count++] = asio::buffer(piece.data(), piece.size());
  }
  socket_.async_write_some(buffers, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnWritten(ec, n);
  });
}

// On the loop, as the socket takes a part of what is in flight: what it took
// no longer waits here.
void Conn::OnWritten(beast::error_code ec, size_t n) {
  uint64_t taken = n;
  for (size_t left = n; left > 0 && flight_piece_ < in_flight_.size();) {
    size_t rest = in_flight_[flight_piece_].size() - flight_offset_;
    if (left < rest) {
      flight_offset_ += left;
      break;
    }
    left -= rest;
    ++flight_piece_;
    flight_offset_ = 0;
  }
  // A failed write sends nothing more: what was in flight waits no longer.
  if (ec) {
    for (size_t i = flight_piece_; i < in_flight_.size(); ++i) {
      taken += in_flight_[i].size() - (i == flight_piece_ ? flight_offset_ : 0);
    }
  }
  const bool done = ec || flight_piece_ == in_flight_.size();
  bool more = false;
  {
    std::lock_guard lock(mu_);
    size_t unheld = std::min<size_t>(taken, queued_bytes_);
    queued_bytes_ -= unheld;
    server_->Unhold(unheld);
    handed_ += n;
    if (ec) broken_ = true;
    if (done) writing_ = false;
    more = !queue_.empty();
  }
  cv_.notify_all();
  if (!done) return WriteSome();
  in_flight_.clear();
  // Whatever waited was taken: the floor holds again only once more waits.
  if (ec || !more) {
    floor_running_ = false;
    ExpiresNever();
  }
  if (ec) Close();
  Pump();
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
  file_.reset();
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

}  // namespace steerd::http
