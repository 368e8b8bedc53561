#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace steerd::testing {

// An address of either family ("127.0.0.1", "::1", "[::1]", "fe80::1%lo")
// with the port, for a socket.
bool SocketAddress(std::string host, int port, sockaddr_storage* out, socklen_t* len);

// One answer as it came off the wire.
struct RawResponse {
  int status = 0;
  // The status of an interim answer that came first (100), 0 when none did.
  int interim = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // False when the connection ended before the body did (for a chunked
  // answer: before the final chunk).
  bool complete = false;

  // First value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A plain TCP client that sends bytes exactly as given, so tests can send
// requests no library would build.
class RawConnection {
 public:
  // "127.0.0.1:port" or "[::1]:port"; from the source address when one is
  // given (another of the loopback range stands for another peer; a
  // link-local one names its interface, "fe80::1%lo").
  explicit RawConnection(std::string_view address, std::string_view source = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // How long a read waits for bytes before the answer counts as not come
  // (ten seconds unless set).
  void SetReceiveTimeout(std::chrono::milliseconds d);
  bool Send(std::string_view bytes);
  // Reads one answer; a HEAD answer has no body.
  bool ReadResponse(RawResponse* out, bool head = false);
  // Reads the status line and header fields of one answer, leaving its body.
  bool ReadHead(RawResponse* out);
  // True when the server closed the connection (reads see end of stream).
  bool PeerClosed(int timeout_ms = 2000);
  // Takes what arrives within the time, at most n bytes, and drops it
  // (beside what an earlier read left buffered): how many came, 0 when none
  // did, -1 once the connection ended.
  long Drop(size_t n, int timeout_ms);

 private:
  bool Fill();
  bool ReadLine(std::string* line);
  bool ReadN(size_t n, std::string* out);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Sends one request on a fresh connection and reads one answer.
RawResponse RoundTrip(std::string_view address, std::string_view request, bool head = false);
// The same, for an answer that may take longer than reads wait by default.
RawResponse RoundTrip(std::string_view address, std::string_view request,
                      std::chrono::milliseconds wait);

// "GET /path HTTP/1.1" with Host and the given extra lines and body.
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::vector<std::string> header_lines = {}, std::string_view body = {});

}  // namespace steerd::testing
