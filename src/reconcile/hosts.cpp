#include <fmt/core.h>

#include "core/text.h"
#include "reconcile/config.h"
#include "reconcile/workload_instance.h"
#include "token/controltoken.h"
#include "token/feedback.h"

namespace steerd::reconcile {
namespace {

constexpr std::string_view kDefaultWorkloadPrefix = "vyr";
constexpr int kHostedTenantPort = 8080;

bool StandardPort(std::string_view port) { return port.empty() || port == "443"; }

}  // namespace

std::string Config::HostForTenant(const db::Tenant& tenant) const {
  if (tenant.PublicHost) {
    std::string_view public_host = TrimSpace(*tenant.PublicHost);
    if (!public_host.empty()) return std::string(public_host);
  }
  return HostFor(tenant.Slug);
}

std::string Config::HostFor(std::string_view slug) const {
  if (!ApexTenantSlug.empty() && ApexTenantSlug == slug) return BaseHost;
  return fmt::format("{}.{}", slug, BaseHost);
}

std::string Config::PublicHostFor(std::string_view host) const {
  if (StandardPort(PublicHTTPSPort)) return std::string(host);
  return fmt::format("https://{}:{}", host, PublicHTTPSPort);
}

std::string Config::PublicURLFor(std::string_view host, std::string_view path) const {
  if (StandardPort(PublicHTTPSPort)) return fmt::format("https://{}{}", host, path);
  return fmt::format("https://{}:{}{}", host, PublicHTTPSPort, path);
}

std::string Config::BrokerURLFor(std::string_view path) const {
  return PublicURLFor("auth." + BaseHost, path);
}

std::string Config::BlobRefFor(std::string_view slug) const {
  return fmt::format("{}/{}/blobs", TenantStorageRoot, WorkloadInstance(slug));
}

std::string Config::HostedUpstreamFor(std::string_view slug) const {
  std::string_view prefix = WorkloadPrefix.empty() ? kDefaultWorkloadPrefix : WorkloadPrefix;
  return fmt::format("{}-tenant-{}:{}", prefix, slug, kHostedTenantPort);
}

ControlEndpoint Config::ControlChannel(const db::Tenant& tenant) const {
  std::string_view url = TrimSpace(ControlURL);
  if (tenant.Kind == "snapshot" || url.empty() || ControlSecret.empty()) return {};
  return ControlEndpoint{std::string(url), controltoken::Token(ControlSecret, tenant.ID)};
}

std::string Config::FeedbackToken(std::string_view tenant_id) const {
  if (TrimSpace(FeedbackURL).empty() || FeedbackSecret.empty()) return {};
  return feedback::Token(FeedbackSecret, tenant_id);
}

}  // namespace steerd::reconcile
