#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "db/broker_queries.h"

namespace steerd::broker {

inline constexpr std::string_view kProviderMicrosoft = "microsoft";
inline constexpr std::string_view kProviderGoogle = "google";

// The verified identity of one user at a provider.
struct Identity {
  std::string Provider;
  std::string Subject;
  std::string Email;  // lower case; may be empty
  bool EmailVerified = false;
  std::string Name;
  std::string EntraTenantID;  // the Microsoft directory id; may be empty
  std::string HostedDomain;   // the Google workspace domain, lower case; may be empty

  bool operator==(const Identity&) const = default;
};

// One upstream login in flight, from /authorize to /callback.
struct FlowRecord {
  std::string BrokerState;
  std::string Provider;
  std::string Tenant;
  std::string RedirectURI;
  std::string VyrState;
  std::string VyrCodeChallenge;
  std::string UpstreamVerifier;
  std::string Nonce;
  int64_t ExpiresAt = 0;  // Unix milliseconds
  int64_t CreatedAt = 0;

  bool operator==(const FlowRecord&) const = default;
};

// One one-time code issued to a tenant, from /callback to /token.
struct CodeRecord {
  std::string Code;
  std::string Tenant;
  std::string RedirectURI;
  std::string VyrCodeChallenge;
  broker::Identity Identity;
  int64_t ExpiresAt = 0;
  int64_t CreatedAt = 0;

  bool operator==(const CodeRecord&) const = default;
};

// The text of the one failure that stands for an unknown, used or expired
// flow or code alike.
inline constexpr std::string_view kStateNotFound = "broker: state not found";
Error ErrStateNotFound();
bool IsStateNotFound(const Error& err);

// The durable state of logins. Consuming hands a record out at most once and
// only while it has not expired.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status SaveFlow(const Context& ctx, const FlowRecord& flow) = 0;
  virtual Result<FlowRecord> ConsumeFlow(const Context& ctx, const std::string& state,
                                         int64_t now_ms) = 0;
  virtual Status SaveCode(const Context& ctx, const CodeRecord& code) = 0;
  virtual Result<CodeRecord> ConsumeCode(const Context& ctx, const std::string& code,
                                         int64_t now_ms) = 0;
};

// The store on the control database. The correlation value and the code are
// kept only as their digests.
class DBStore final : public Store {
 public:
  explicit DBStore(db::BrokerQueries q) : q_(std::move(q)) {}
  Status SaveFlow(const Context& ctx, const FlowRecord& flow) override;
  Result<FlowRecord> ConsumeFlow(const Context& ctx, const std::string& state,
                                 int64_t now_ms) override;
  Status SaveCode(const Context& ctx, const CodeRecord& code) override;
  Result<CodeRecord> ConsumeCode(const Context& ctx, const std::string& code,
                                 int64_t now_ms) override;

 private:
  db::BrokerQueries q_;
};

}  // namespace steerd::broker
