#pragma once

// A TLS client that sends bytes exactly as given, from a chosen source
// address: the hostile clients of the edge, which no HTTP library would let
// hold an upload half way.

#include <memory>
#include <string>
#include <string_view>

namespace steerd::testing {

class TlsConnection {
 public:
  // Connects to "ip:port" from the source address (any when empty) and
  // opens TLS for the server name, trusting only the authority in the PEM
  // file.
  TlsConnection(const std::string& address, const std::string& source,
                const std::string& server_name, const std::string& ca_file);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool Ok() const;
  // Sends every byte; false once the peer is gone.
  bool Send(std::string_view bytes);
  // The status of the answer that came, reading for at most the time; 0
  // when none did, -1 when the connection ended without one.
  int Status(int timeout_ms);
  // Reads and drops what arrives until nothing has for the time.
  void Drain(int quiet_ms);
  // Reads and drops at most n bytes of what arrives within the time: how
  // many came, 0 when none did, -1 once the connection ended.
  long Drop(size_t n, int timeout_ms);
  // The same, keeping what came in dst.
  long Read(char* dst, size_t n, int timeout_ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace steerd::testing
