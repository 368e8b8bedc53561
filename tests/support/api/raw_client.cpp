/*
 * Speaks HTTP/1.x over a plain blocking socket and parses answers by hand, so a test sees what the
 * server really sent. Fill is where parsed bytes enter: it appends to buf_, from which ReadLine
 * and ReadN cut what they need, and surplus bytes stay there for the next read on the same
 * connection. ReadResponse builds on ReadHead and then picks the body's framing. Construction
 * reports failure only through Ok, which RoundTrip checks before it sends.
 */
#include "support/api/raw_client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace steerd::testing {

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

bool SocketAddress(std::string host, int port, sockaddr_storage* out, socklen_t* len) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  *out = {};
  // An interface name after '%' becomes the IPv6 scope: "fe80::1%lo" is cut to "fe80::1" with the
  // index of lo. if_nametoindex gives 0 for an unknown interface, so 0 can mean "no scope" further
  // down.
  uint32_t scope = 0;
  if (size_t at = host.find('%'); at != std::string::npos) {
    scope = ::if_nametoindex(host.c_str() + at + 1);
    host.resize(at);
    if (scope == 0) return false;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  // Only IPv6 has scopes, so a host that named an interface is never tried as IPv4.
  if (scope == 0 && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_scope_id = scope;
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

RawConnection::RawConnection(std::string_view address, std::string_view source) {
  std::string a(address);
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and 80.
  size_t colon = a.rfind(':');
  sockaddr_storage sa;
  socklen_t sa_len;
  if (!SocketAddress(a.substr(0, colon), std::atoi(a.c_str() + colon + 1), &sa, &sa_len)) return;
  int fd = ::socket(sa.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return;
  // Each blocking read gives up after ten seconds, so a silent server cannot hang a test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!source.empty()) {
    sockaddr_storage from;
    socklen_t from_len;
    // Port 0 lets the kernel choose the source port. Both ends must be of one address family, or
    // the connection is given up.
    if (!SocketAddress(std::string(source), 0, &from, &from_len) ||
        from.ss_family != sa.ss_family ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      ::close(fd);
      return;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) {
    ::close(fd);
    return;
  }
  // fd_ is set only once connected, so every earlier return leaves it at -1, and Ok reports false.
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

long RawConnection::Drop(size_t n, int timeout_ms) {
  // Buffered bytes go first and alone: with 5 buffered and n at 8, this returns 5 without touching
  // the socket.
  if (!buf_.empty()) {
    size_t had = std::min(n, buf_.size());
    buf_.erase(0, had);
    return static_cast<long>(had);
  }
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0) return -1;
  if (::poll(&p, 1, timeout_ms) <= 0) return 0;
  std::string sink(n, '\0');
  ssize_t got = ::recv(fd_, sink.data(), n, 0);
  return got > 0 ? static_cast<long>(got) : -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Adds one read's worth of bytes to buf_. A receive timeout or error sets eof_ just as an orderly
// close does, and eof_ is never cleared, so later calls fail at once.
bool RawConnection::Fill() {
  if (eof_) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawConnection::ReadLine(std::string* line) {
  for (;;) {
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      line->assign(buf_, 0, pos);
      buf_.erase(0, pos + 2);
      return true;
    }
    if (!Fill()) return false;
  }
}

// Appends to out rather than replacing it, which lets the chunks of a body pile up in one string.
// When the stream ends early, the bytes that did come are still handed over.
bool RawConnection::ReadN(size_t n, std::string* out) {
  while (buf_.size() < n) {
    if (!Fill()) {
      out->append(buf_);
      buf_.clear();
      return false;
    }
  }
  out->append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

bool RawConnection::ReadHead(RawResponse* out) {
  *out = RawResponse();
  std::string line;
  do {
    if (!ReadLine(&line)) return false;
    // Interim answers (100 Continue) precede the real one.
    if (line.starts_with("HTTP/1.1 1") || line.starts_with("HTTP/1.0 1")) {
      // In "HTTP/1.1 100 Continue" the code starts at offset 9 and ends at 12, hence both numbers.
      // The rest of the interim head is then read away and line emptied, so the outer loop goes on
      // to the next status line.
      if (line.size() >= 12) out->interim = std::atoi(line.c_str() + 9);
      while (ReadLine(&line) && !line.empty()) {
      }
      line.clear();
    }
  } while (line.empty());
  if (line.size() < 12) return false;
  out->status = std::atoi(line.c_str() + 9);
  while (ReadLine(&line) && !line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out->headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// Returns false only when no head could be read. A body cut short still returns true, with
// complete left false and the partial body in out.
bool RawConnection::ReadResponse(RawResponse* out, bool head) {
  if (!ReadHead(out)) return false;
  std::string line;
  if (head || out->status == 204 || out->status == 304) {
    out->complete = true;
    return true;
  }
  if (out->Header("Transfer-Encoding") == "chunked") {
    out->chunked = true;
    for (;;) {
      if (!ReadLine(&line)) return true;
      // Chunk sizes are hexadecimal, so "1a" announces 26 bytes; strtoul stops at a chunk
      // extension such as ";x=1".
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Without trailer fields this is the empty line that closes the body; taking it leaves the
        // buffer at the start of the next answer.
        ReadLine(&line);
        out->complete = true;
        return true;
      }
      if (!ReadN(size, &out->body)) return true;
      std::string crlf;
      // Each chunk's data is followed by a CRLF that is not part of the body.
      if (!ReadN(2, &crlf)) return true;
    }
  }
  if (out->HasHeader("Content-Length")) {
    size_t n = std::strtoul(out->Header("Content-Length").c_str(), nullptr, 10);
    out->complete = ReadN(n, &out->body);
    return true;
  }
  // With neither chunking nor a length, the body is whatever arrives until reads stop, so it is
  // gathered in buf_ and handed over whole.
  while (Fill()) {
  }
  out->body = buf_;
  buf_.clear();
  out->complete = true;
  return true;
}

bool RawConnection::PeerClosed(int timeout_ms) {
  if (eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte in the socket, so asking does not take anything from a later read.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  if (n <= 0) eof_ = true;
  return n <= 0;
}

void RawConnection::SetReceiveTimeout(std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000),
             static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

RawResponse RoundTrip(std::string_view address, std::string_view request,
                      std::chrono::milliseconds wait) {
  RawConnection c(address);
  RawResponse r;
  c.SetReceiveTimeout(wait);
  if (c.Ok() && c.Send(request)) c.ReadResponse(&r);
  return r;
}

RawResponse RoundTrip(std::string_view address, std::string_view request, bool head) {
  RawConnection c(address);
  RawResponse r;
  if (c.Ok() && c.Send(request)) c.ReadResponse(&r, head);
  return r;
}

std::string MakeRequest(std::string_view method, std::string_view target,
                        std::vector<std::string> header_lines, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  // Extra lines go out unchecked, and a Content-Length among them does not replace the one
  // computed below for a non-empty body.
  for (const auto& h : header_lines) out.append(h).append("\r\n");
  if (!body.empty())
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace steerd::testing
