/*
 * Derives a tenant's addresses and tokens from the settings. Host names and URLs are left to the
 * naming helpers, given the base host, apex slug and port held here; the storage path and upstream
 * are formatted in place, and tokens are made from their secrets. Results are not cached.
 */
#include "naming/hosts.h"

#include <fmt/core.h>

#include "core/tenant_kind.h"
#include "core/text.h"
#include "naming/workload_instance.h"
#include "reconcile/config.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd::reconcile {
namespace {

constexpr int kHostedTenantPort = 8080;

}  // namespace

std::string Config::HostForTenant(const db::Tenant& tenant) const {
  return naming::TenantHost(tenant.Slug, tenant.PublicHost, BaseHost, ApexTenantSlug);
}

std::string Config::HostFor(std::string_view slug) const {
  return naming::SlugHost(slug, BaseHost, ApexTenantSlug);
}

std::string Config::PublicHostFor(std::string_view host) const {
  return naming::PublicHost(host, PublicHTTPSPort);
}

std::string Config::PublicURLFor(std::string_view host, std::string_view path) const {
  return naming::PublicURL(host, path, PublicHTTPSPort);
}

std::string Config::BrokerURLFor(std::string_view path) const {
  return PublicURLFor("auth." + BaseHost, path);
}

std::string Config::BlobRefFor(std::string_view slug) const {
  // valid() comes first because get() on an empty future is undefined. get() blocks until the root
  // is known, and an empty answer falls back to TenantStorageRoot.
  const std::string& root = TenantStorageRootLater.valid() && !TenantStorageRootLater.get().empty()
                                ? TenantStorageRootLater.get()
                                : TenantStorageRoot;
  return fmt::format("{}/{}/blobs", root, naming::WorkloadInstance(slug));
}

std::string Config::HostedUpstreamFor(std::string_view slug) const {
  std::string_view prefix = WorkloadPrefix.empty() ? kDefaultWorkloadPrefix : WorkloadPrefix;
  // With no prefix set, slug "acme" gives "vyr-tenant-acme:8080".
  return fmt::format("{}-tenant-{}:{}", prefix, slug, kHostedTenantPort);
}

ControlEndpoint Config::ControlChannel(const db::Tenant& tenant) const {
  std::string_view url = TrimSpace(ControlURL);
  // The secret is raw key bytes, so only its length is tested; the URL is text and is trimmed
  // first.
  if (ParseTenantKind(tenant.Kind) == TenantKind::kSnapshot || url.empty() || ControlSecret.empty())
    return {};
  return ControlEndpoint{std::string(url), token::control::Token(ControlSecret, tenant.ID)};
}

std::string Config::FeedbackToken(std::string_view tenant_id) const {
  // Without a URL to send feedback to, no token is made, even when a secret is set.
  if (TrimSpace(FeedbackURL).empty() || FeedbackSecret.empty()) return {};
  return token::feedback::Token(FeedbackSecret, tenant_id);
}

}  // namespace steerd::reconcile
