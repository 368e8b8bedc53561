#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "broker/store.h"
#include "core/error.h"
#include "jose/rsa_key.h"

namespace steerd::broker {

inline constexpr std::chrono::seconds kDefaultAssertionLifetime{120};

// Signs the identity assertions handed to tenants: RS256 compact JWS whose
// audience is the tenant id. Read-only once made.
class Signer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A lifetime of zero or less means two minutes; the clock is the system's.
  static Result<Signer> New(std::optional<jose::RsaKey> key, std::string key_id, std::string issuer,
                            std::chrono::seconds lifetime = {});

  Result<std::string> Sign(const std::string& tenant, const Identity& identity) const;

  const jose::RsaKey& key() const { return key_; }
  const std::string& key_id() const { return key_id_; }
  const std::string& issuer() const { return issuer_; }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  Signer(jose::RsaKey key, std::string key_id, std::string issuer, std::chrono::seconds lifetime)
      : key_(std::move(key)),
        key_id_(std::move(key_id)),
        issuer_(std::move(issuer)),
        lifetime_(lifetime) {}

  jose::RsaKey key_;
  std::string key_id_;
  std::string issuer_;
  std::chrono::seconds lifetime_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace steerd::broker
