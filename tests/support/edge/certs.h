/*
 * Builds a key and a certificate signed by that same key in memory and returns both as PEM text.
 * The window is given as offsets from the present, so a test can make a certificate that is
 * expired, current or not yet valid. An OpenSSL failure checked here aborts the test process.
 */
#pragma once

// Self-signed certificates with chosen validity windows, for tests that read
// an edge's certificate storage.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace steerd::edge::testing {

struct PemPair {
  std::string certificate;
  std::string key;
};

// A certificate for the host valid from now + from to now + until.
inline PemPair SelfSigned(const std::string& host, std::chrono::seconds from,
                          std::chrono::seconds until) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), std::rand());
  // Negative offsets lie in the past: from -7200 until -3600 gives a certificate that expired an
  // hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), long(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), long(until.count()));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signed only after all fields are set, since the signature covers them.
  if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
  };
  PemPair out{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                // Without a cipher the key is written unencrypted, so it can be read back without
                // a passphrase.
                PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
              })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace steerd::edge::testing
