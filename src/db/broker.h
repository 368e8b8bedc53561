#pragma once

// Records of the login broker's statements: the flow and code rows and the
// parameter records (fields in placeholder order).

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of broker_flow: an upstream login in flight.
struct BrokerFlow {
  std::string ID;
  std::string BrokerStateHash;
  std::string Provider;
  std::string Tenant;
  std::string RedirectUri;
  std::string VyrState;
  std::string VyrCodeChallenge;
  std::string UpstreamVerifier;
  std::string Nonce;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> ConsumedAt;
  int64_t CreatedAt = 0;

  bool operator==(const BrokerFlow&) const = default;
};

// One row of broker_code: a one-time code with the identity it carries.
struct BrokerCode {
  std::string ID;
  std::string CodeHash;
  std::string Tenant;
  std::string RedirectUri;
  std::string VyrCodeChallenge;
  std::string Provider;
  std::string Subject;
  std::optional<std::string> Email;
  int64_t EmailVerified = 0;
  std::optional<std::string> Name;
  std::optional<std::string> EntraTenantID;
  std::optional<std::string> HostedDomain;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> ConsumedAt;
  int64_t CreatedAt = 0;

  bool operator==(const BrokerCode&) const = default;
};

struct CreateBrokerFlowParams {
  std::string ID;
  std::string BrokerStateHash;
  std::string Provider;
  std::string Tenant;
  std::string RedirectUri;
  std::string VyrState;
  std::string VyrCodeChallenge;
  std::string UpstreamVerifier;
  std::string Nonce;
  int64_t ExpiresAt = 0;
  int64_t CreatedAt = 0;
};

// ConsumedAt is the stamp written, ExpiresAt the instant the claim is judged
// at. A claim without ConsumedAt is refused.
struct ConsumeBrokerFlowParams {
  std::string BrokerStateHash;
  std::optional<int64_t> ConsumedAt;
  int64_t ExpiresAt = 0;
};

struct CreateBrokerCodeParams {
  std::string ID;
  std::string CodeHash;
  std::string Tenant;
  std::string RedirectUri;
  std::string VyrCodeChallenge;
  std::string Provider;
  std::string Subject;
  std::optional<std::string> Email;
  int64_t EmailVerified = 0;
  std::optional<std::string> Name;
  std::optional<std::string> EntraTenantID;
  std::optional<std::string> HostedDomain;
  int64_t ExpiresAt = 0;
  int64_t CreatedAt = 0;
};

// As ConsumeBrokerFlowParams.
struct ConsumeBrokerCodeParams {
  std::string CodeHash;
  std::optional<int64_t> ConsumedAt;
  int64_t ExpiresAt = 0;
};

}  // namespace steerd::db
