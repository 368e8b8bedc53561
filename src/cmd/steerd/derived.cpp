/*
 * Computes the URLs, host names, paths and addresses that follow from the configuration, so that
 * the parts of start-up using them agree on one value. The functions keep no state; a missing
 * setting gives an empty string, a shorter list or a default. The public URLs built here go
 * through PublicOrigin, which passes on the public HTTPS port.
 */
#include "cmd/steerd/derived.h"

#include "core/host_port.h"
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

namespace {

// The host of "scheme://[user@]host[:port][/...]"; empty when there is none.
std::string UrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) return "";  // an address, not a name
  auto host_port = SplitHostOptionalPort(rest);
  return host_port ? ToLower(host_port->host) : "";
}

}  // namespace

std::vector<std::string> NamedPlatformHosts(const config::File& cfg) {
  std::vector<std::string> hosts;
  if (auto h = ToLower(TrimSpace(cfg.deployment.control_host)); !h.empty()) hosts.push_back(h);
  for (const std::string* url :
       {&cfg.registry.packages_base_url, &cfg.registry.forgejo_api_url, &cfg.auth.redirect_url,
        &cfg.auth.grafana_root_url, &cfg.feedback.forgejo_api_url}) {
    // Unset URLs add nothing. Duplicates stay, so a control host that the redirect URL also names
    // is listed twice.
    if (auto h = UrlHost(TrimSpace(*url)); !h.empty()) hosts.push_back(h);
  }
  return hosts;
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
  // A blank directory gives a relative path, which depends on the working directory of whoever
  // opens it.
  if (dir.empty()) return "caddy.json";
  if (!dir.ends_with('/')) dir.push_back('/');
  return dir + "caddy.json";
}

std::string EdgeProbeAddr(const config::File& cfg) {
  if (auto addr = TrimSpace(cfg.edge.probe_addr); !addr.empty()) return std::string(addr);
  std::string host(TrimSpace(cfg.edge.bind));
  if (host.empty()) host = "127.0.0.1";
  int64_t port = cfg.edge.https_port > 0 ? cfg.edge.https_port : 443;
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace steerd::cmd
