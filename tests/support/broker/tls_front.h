#pragma once

#include <memory>
#include <string>

namespace steerd::testing {

// A TLS front on a loopback port: it presents a certificate of its own for
// 127.0.0.1, made fresh per front, and passes each connection's decrypted
// bytes to a backend address and back. Providers behind it are reached over
// https, as the real ones are.
class TlsFront {
 public:
  TlsFront();
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  // A PEM file holding the front's certificate, to trust it.
  const std::string& ca_file() const;
  // Where connections go ("127.0.0.1:<port>"); set before the first one.
  void SetBackend(std::string address);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace steerd::testing
