#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/file.h"

namespace steerd::cmd {

// "https://" + host, with ":" + the public HTTPS port unless that is empty or
// exactly "443".
std::string PublicOrigin(const config::File& cfg, std::string_view host);
// Where tenant instances call the control plane; empty without a control host.
std::string ControlPublicURL(const config::File& cfg);
// Where tenant instances relay feedback; empty unless feedback is on and a
// control host is set.
std::string FeedbackRelayURL(const config::File& cfg);
// The platform's own hosts the configuration names: the control host and the
// hosts of its platform URLs (forge, sign-in redirect, dashboards), lower-cased.
std::vector<std::string> NamedPlatformHosts(const config::File& cfg);
// The MCP gateway's public URL as the API reports it, always.
std::string MCPPublicURL(const config::File& cfg);
// The MCP gateway's public URL for tenants; empty without an MCP image.
std::string MCPTenantURL(const config::File& cfg);

// The storage directory, trimmed, joined with "caddy.json".
std::string CaddyConfigPath(const config::File& cfg);
// Where route probes reach the edge: edge.probe_addr when set, else the bind
// address (loopback when blank) and the HTTPS port (443 when not positive).
std::string EdgeProbeAddr(const config::File& cfg);

}  // namespace steerd::cmd
