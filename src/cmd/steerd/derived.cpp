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

std::string CaddyConfigPath(const config::File& cfg) {
  std::string dir(TrimSpace(cfg.edge.storage_dir));
  if (dir.empty()) return "caddy.json";
  if (!dir.ends_with('/')) dir.push_back('/');
  return dir + "caddy.json";
}

std::string EdgeProbeAddr(const config::File& cfg) {
  if (auto addr = TrimSpace(cfg.edge.probe_addr); !addr.empty()) return std::string(addr);
  std::string host(TrimSpace(cfg.edge.bind));
  if (host.empty()) host = "127.0.0.1";
  int64_t port = cfg.edge.https_port > 0 ? cfg.edge.https_port : 443;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace steerd::cmd
