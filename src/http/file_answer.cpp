// A file answer: its bytes go from the file to the socket on the loop, as
// the client takes them and as the file fills, once the handler has
// returned, so that however slowly its client reads it holds no handler and
// none of the memory kept for answers.

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "http/connection.h"
#include "http/server_impl.h"

namespace steerd::http {
namespace {

// The most one pass hands the socket, so that a fast client takes its turn
// with the loop's other connections.
constexpr uint64_t kFilePiece = 1 << 20;

}  // namespace

Status Conn::SendFile(std::shared_ptr<FileBody> body, uint64_t length) {
  if (refused_) return Fail(RefusedText());
  if (head_sent_ || !out_.empty()) return Fail("http: a file answer after its body began");
  if (status_ == 0) WriteHeader(200);
  if (Broken()) return Fail("http: connection closed");
  // Declared, so that a client given less than all of it knows it was cut.
  headers_.Set("Content-Length", std::to_string(length));
  written_ = length;
  if (head_ || BodyForbidden(status_) || length == 0) return {};
  file_ = std::move(body);
  file_length_ = length;
  file_sent_ = 0;
  return {};
}

void Conn::SendFilePart() {
  if (!file_started_) return;  // ended meanwhile
  if (closed_ || file_sent_ >= file_length_) return EndFile();
  const FileBody::Filled filled = file_->Ready();
  // Cut off short of its declared length: the client sees it is not whole.
  if (filled.failed) {
    Close();
    return EndFile();
  }
  StartFloor();
  const uint64_t ready = std::min(filled.bytes, file_length_);
  if (ready <= file_sent_) {
    std::weak_ptr<Conn> weak = weak_from_this();
    auto executor = socket_.get_executor();
    file_->OnFilled(file_sent_, [weak, executor] {
      if (auto self = weak.lock()) asio::post(executor, [self] { self->SendFilePart(); });
    });
    return;
  }
  beast::error_code ec;
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
  ssize_t n = 0;
  int err = 0;
  if (!ec) {
    off_t offset = static_cast<off_t>(file_sent_);
    n = ::sendfile(socket_.native_handle(), file_->fd(), &offset,
                   std::min(ready - file_sent_, kFilePiece));
    err = n < 0 ? errno : 0;
  }
  if (n > 0 || err == EINTR) {
    if (n > 0) {
      file_sent_ += static_cast<uint64_t>(n);
      std::lock_guard lock(mu_);
      handed_ += static_cast<uint64_t>(n);
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->SendFilePart(); });
    return;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    socket_.async_wait(tcp::socket::wait_write,
                       [self = shared_from_this()](beast::error_code) { self->SendFilePart(); });
    return;
  }
  // The client went away, or the file holds less than it said it did.
  Close();
  EndFile();
}

void Conn::EndFile() {
  if (!file_started_) return;
  file_started_ = false;
  file_.reset();
  file_length_ = file_sent_ = 0;
  floor_running_ = false;
  ExpiresNever();
  AfterAnswer();
}

}  // namespace steerd::http
