/*
 * Terminates TLS on a loopback port and relays the plain bytes to a backend over TCP. The
 * constructor prepares the certificate, the context and the listening socket before it starts the
 * acceptor thread, which gives each accepted connection a thread of its own. The backend address
 * is copied under the mutex when a connection is accepted, so a later SetBackend leaves open
 * connections where they are. Both loops poll for at most 50 ms at a time to notice the stopping
 * flag, which the destructor sets before it joins the threads and frees what they share.
 */
#include "support/broker/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace steerd::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls front: ") + what);
}

// A self-signed certificate for the loopback address.
X509* MakeCertificate(EVP_PKEY* key) {
  X509* x = X509_new();
  Check(x != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now; a front kept longer than that presents an
  // expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs itself, so with CA:TRUE below a client
  // can take this one certificate as its trust root.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // A client that connects to an IP address checks it against an IP subject alternative name, so
  // the common name alone would not do.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // The certificate stores its own copy, so the extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, hence the test for more than 0.
  Check(X509_sign(x, key, EVP_sha256()) > 0, "sign");
  return x;
}

int ConnectTo(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A single write may take only part of the data, so this goes on from where the last one stopped
// until nothing is left.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct TlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::string dir;
  std::string ca_file;
  std::mutex mu;
  // Guarded by mu: SetBackend writes it while the acceptor may be reading it.
  std::string backend;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> connections;  // guarded by mu

  void Accept() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // The address is copied into the thread's closure while the lock is held; Serve then works
      // on that copy without locking.
      connections.emplace_back([this, fd, to = backend] { Serve(fd, to); });
    }
  }

  // Pumps one connection until either side closes or the front stops.
  void Serve(int fd, const std::string& to) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int upstream = -1;
    if (SSL_accept(ssl) == 1 && (upstream = ConnectTo(to)) >= 0) {
      char buf[16384];
      bool open = true;
      while (open && !stopping) {
        pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait
        // although data is ready. With such bytes pending the poll is skipped, revents stay 0 and
        // only the client side is read in this round.
        if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          int n = SSL_read(ssl, buf, sizeof buf);
          open = n > 0 && WriteAll(upstream, buf, static_cast<size_t>(n));
        }
        // A hangup or error counts as readable too, so that the read returns 0 or -1 and ends the
        // loop.
        if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::read(upstream, buf, sizeof buf);
          open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) > 0;
        }
      }
      SSL_shutdown(ssl);
    }
    // Still -1 when the handshake or the connection to the backend failed.
    if (upstream >= 0) ::close(upstream);
    // SSL_set_fd leaves the descriptor with its caller, so freeing the session does not close it.
    SSL_free(ssl);
    ::close(fd);
  }
};

TlsFront::TlsFront() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  X509* cert = MakeCertificate(key);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, which lets the constructor
  // release its own further down.
  Check(impl_->ctx != nullptr && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1,
        "context");

  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tls-front-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on the string holds the real directory.
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  impl_->dir = tmpl;
  impl_->ca_file = tmpl + "/ca.pem";
  FILE* f = std::fopen(impl_->ca_file.c_str(), "w");
  Check(f != nullptr && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which has the kernel choose a free one; getsockname then reads back which it
  // was.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  Check(impl_->listen_fd >= 0 &&
            ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(impl_->listen_fd, 16) == 0 &&
            ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0,
        "listen");
  impl_->port = ntohs(sa.sin_port);
  // Started last, once everything Accept uses is in place. The thread holds a plain pointer to
  // Impl, valid because the destructor joins it before impl_ goes.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

TlsFront::~TlsFront() {
  impl_->stopping = true;
  // The acceptor is the one thread that adds to connections, so once it has ended the list can be
  // walked without the mutex.
  impl_->acceptor.join();
  for (auto& t : impl_->connections) t.join();
  ::close(impl_->listen_fd);
  SSL_CTX_free(impl_->ctx);
  std::filesystem::remove_all(impl_->dir);
}

std::string TlsFront::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const std::string& TlsFront::ca_file() const { return impl_->ca_file; }

void TlsFront::SetBackend(std::string address) {
  std::lock_guard lock(impl_->mu);
  impl_->backend = std::move(address);
}

}  // namespace steerd::testing
