#include "cmd/steerd/derived.h"

#include "core/labels.h"
#include "core/text.h"
#include "naming/hosts.h"

namespace steerd::cmd {

std::string PublicOrigin(const config::File& cfg, std::string_view host) {
  return naming::PublicURL(host, "", cfg.deployment.public_https_port);
}

std::string ControlPublicURL(const config::File& cfg) {
  if (TrimSpace(cfg.deployment.control_host).empty()) return "";
  return PublicOrigin(cfg, cfg.deployment.control_host);
}

std::string FeedbackRelayURL(const config::File& cfg) {
  if (!cfg.FeedbackEnabled() || TrimSpace(cfg.deployment.control_host).empty()) return "";
  return PublicOrigin(cfg, cfg.deployment.control_host) + "/v1/feedback/intake";
}

std::string MCPPublicURL(const config::File& cfg) {
  return PublicOrigin(cfg, PlatformHost("mcp", cfg.deployment.base_host)) + "/mcp";
}

std::string MCPTenantURL(const config::File& cfg) {
  if (TrimSpace(cfg.mcp.image).empty()) return "";
  return MCPPublicURL(cfg);
}

}  // namespace steerd::cmd
