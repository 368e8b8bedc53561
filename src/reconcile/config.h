#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "db/auth.h"
#include "db/models.h"
#include "reconcile/ports/key_values.h"

namespace steerd::reconcile {

// The prefix of workload unit names when the configuration names none.
inline constexpr std::string_view kDefaultWorkloadPrefix = "vyr";

// A tenant's control channel: the URL its instance calls back and the token
// it presents there; both empty when the channel is off.
struct ControlEndpoint {
  std::string URL;
  std::string Token;

  bool operator==(const ControlEndpoint&) const = default;
};

// The reconciler's settings. A text field counts as empty only when its
// length is zero; blanks count as set. The rules below read nothing but this
// value and their arguments, so the self-host installer, holding a copy, gets
// the same answers from request tasks.
struct Config {
  std::string DefaultImage;
  std::string ReleaseChannel;
  std::string RolloutRing;
  std::string MailDomain;
  std::string BaseHost;
  std::string TenantStorageRoot;
  // When valid, the root as it becomes known, in place of TenantStorageRoot:
  // the user manager is asked for it in the background while start-up goes
  // on, and the first use waits for its answer.
  std::shared_future<std::string> TenantStorageRootLater;
  std::string WorkloadPrefix;
  std::string PublicHTTPSPort;
  bool RolloutActiveTenants = false;
  std::string ApexTenantSlug;
  Duration PreviewRetirementGrace{};
  std::string MCPPublicURL;
  std::string AnthropicAPIKey;
  std::string FeedbackURL;
  std::string FeedbackSecret;  // raw key bytes of feedback tokens
  std::string ControlURL;
  std::string ControlSecret;  // raw key bytes of control-channel tokens
  std::function<void(std::string_view line)> Logger;

  // The tenant's host name: its public host when set (trimmed, not blank),
  // else HostFor(slug).
  std::string HostForTenant(const db::Tenant& tenant) const;
  // The base host itself for the apex tenant (exact slug match), else
  // slug + "." + base host.
  std::string HostFor(std::string_view slug) const;
  // The host on the standard port, else "https://host:port".
  std::string PublicHostFor(std::string_view host) const;
  // "https://" + host (+ ":" + port off the standard port) + path.
  std::string PublicURLFor(std::string_view host, std::string_view path) const;
  // PublicURLFor("auth." + base host, path): the login broker's addresses.
  std::string BrokerURLFor(std::string_view path) const;
  // Storage root + "/" + WorkloadInstance(slug) + "/blobs".
  std::string BlobRefFor(std::string_view slug) const;
  // The edge's default upstream of a hosted tenant until the workload reports
  // an endpoint: "<prefix>-tenant-<slug>:8080", prefix "vyr" when empty.
  std::string HostedUpstreamFor(std::string_view slug) const;
  // The control URL (trimmed) and the tenant's control-channel token; both
  // empty for a snapshot copy or when the URL is blank or the secret empty.
  ControlEndpoint ControlChannel(const db::Tenant& tenant) const;
  // The tenant's feedback token, or empty when the feedback URL is blank or
  // the secret empty.
  std::string FeedbackToken(std::string_view tenant_id) const;
  // The login-broker settings of a tenant signing in through the broker, in
  // order: enabled, issuer, key set, audience (the tenant's id), authorize
  // and token URLs, the tenant's callback URL, the providers (the row's, or
  // both defaults) and, when the row names one, the first administrator.
  KeyValues BrokerEntries(std::string_view tenant_host, const db::Tenant& tenant,
                          const db::GetTenantAuthRow& row) const;
};

}  // namespace steerd::reconcile
