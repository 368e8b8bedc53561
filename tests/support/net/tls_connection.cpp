/*
 * Opens one TCP connection with TLS on top and moves raw bytes over it. The constructor goes step
 * by step up to the handshake and stops at the first failure, which leaves Ok() false. The reading
 * methods share one pattern: use what OpenSSL has already decrypted, otherwise poll the socket,
 * then read. They draw on a single stream, so bytes taken by one of them are gone for the next.
 */
#include "support/net/tls_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace steerd::testing {

struct TlsConnection::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = false;

  // SSL_free sends no close_notify, so the peer sees the connection end without a TLS goodbye.
  // SSL_set_fd leaves the socket with its caller, hence the close here. The checks cover a
  // constructor that stopped early.
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Takes numeric addresses only: inet_pton resolves no names.
bool V4(const std::string& host, int port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

}  // namespace

TlsConnection::TlsConnection(const std::string& address, const std::string& source,
                             const std::string& server_name, const std::string& ca_file)
    : impl_(std::make_unique<Impl>()) {
  size_t colon = address.rfind(':');
  sockaddr_in to, from;
  if (!V4(address.substr(0, colon), std::atoi(address.c_str() + colon + 1), &to)) return;
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0) return;
  // Ten seconds for each blocking send or receive, set before the handshake so that it is bounded
  // too.
  timeval tv{10, 0};
  setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(impl_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Port 0 fixes the source address but lets the kernel pick the port.
  if (!source.empty() &&
      (!V4(source, 0, &from) ||
       ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    return;
  }
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (impl_->ctx == nullptr ||
      SSL_CTX_load_verify_locations(impl_->ctx, ca_file.c_str(), nullptr) != 1) {
    return;
  }
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, nullptr);
  // A read that finds only the server's own records returns, so that a
  // wait for an answer keeps its bound.
  SSL_CTX_clear_mode(impl_->ctx, SSL_MODE_AUTO_RETRY);
  impl_->ssl = SSL_new(impl_->ctx);
  if (impl_->ssl == nullptr) return;
  // SNI tells the server which name is wanted; SSL_set1_host makes verification demand that name
  // in the certificate. Without the latter, any certificate of the authority would pass.
  SSL_set_tlsext_host_name(impl_->ssl, server_name.c_str());
  SSL_set1_host(impl_->ssl, server_name.c_str());
  SSL_set_fd(impl_->ssl, impl_->fd);
  impl_->ok = SSL_connect(impl_->ssl) == 1;
}

TlsConnection::~TlsConnection() = default;

bool TlsConnection::Ok() const { return impl_->ok; }

bool TlsConnection::Send(std::string_view bytes) {
  while (impl_->ok && !bytes.empty()) {
    int n = SSL_write(impl_->ssl, bytes.data(), static_cast<int>(bytes.size()));
    // A failed write is final: ok stays false and later calls return at once.
    if (n <= 0) impl_->ok = false;
    if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
  }
  return impl_->ok;
}

int TlsConnection::Status(int timeout_ms) {
  if (impl_->ssl == nullptr) return 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  // Twelve bytes, as in "HTTP/1.1 200", reach the end of the status code, which starts at offset
  // 9. Whatever else the read brought is dropped with the buffer.
  while (got.size() < 12) {
    // Bytes already decrypted do not make the socket readable, so polling first could wait for
    // data that is here.
    if (SSL_pending(impl_->ssl) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{impl_->fd, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    }
    char buf[256];
    int n = SSL_read(impl_->ssl, buf, sizeof buf);
    if (n <= 0) {
      // What came was the server's own (a session ticket), not an answer.
      if (SSL_get_error(impl_->ssl, n) == SSL_ERROR_WANT_READ) continue;
      return -1;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/") ? std::atoi(got.c_str() + 9) : -1;
}

void TlsConnection::Drain(int quiet_ms) {
  if (impl_->ssl == nullptr) return;
  for (;;) {
    if (SSL_pending(impl_->ssl) == 0) {
      // The quiet time starts afresh after each arrival, so a peer that keeps sending keeps this
      // going.
      pollfd p{impl_->fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return;
    }
    char buf[4096];
    int n = SSL_read(impl_->ssl, buf, sizeof buf);
    if (n <= 0 && SSL_get_error(impl_->ssl, n) != SSL_ERROR_WANT_READ) return;
  }
}

long TlsConnection::Drop(size_t n, int timeout_ms) {
  std::string sink(std::max<size_t>(n, 1), '\0');
  return Read(sink.data(), sink.size(), timeout_ms);
}

// Returns after the first read that yields data, often with fewer than n bytes; a caller that
// needs a total must loop.
long TlsConnection::Read(char* dst, size_t n, int timeout_ms) {
  if (impl_->ssl == nullptr) return -1;
  if (n == 0) return 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (SSL_pending(impl_->ssl) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{impl_->fd, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    }
    int got = SSL_read(impl_->ssl, dst, static_cast<int>(n));
    if (got > 0) return got;
    // Only the server's own records came (a session ticket): read on.
    if (SSL_get_error(impl_->ssl, got) != SSL_ERROR_WANT_READ) return -1;
  }
}

}  // namespace steerd::testing
