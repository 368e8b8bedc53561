/*
 * Builds node management in two steps: BuildNodeService loads the key and makes the SSH service,
 * and BuildNodeReconciler sets the fleet reconciler on top of it. Disabled nodes travel between
 * the two as a null service, so the second step needs no look at the switch.
 */
#include "cmd/steerd/nodes.h"

#include <chrono>

#include "core/log.h"
#include "crypto/hmac.h"
#include "hostfiles/bundle.h"

namespace steerd::cmd {

Result<std::shared_ptr<ssh::Service>> BuildNodeService(const config::File& cfg) {
  // A success that holds a null pointer: callers test the Result for failure first and then the
  // pointer for disabled nodes.
  if (!cfg.NodesEnabled()) return std::shared_ptr<ssh::Service>();
  auto signer = ssh::LoadSigner(cfg.nodes.key_path);
  if (!signer) return Fail(signer.error());
  return std::make_shared<ssh::Service>(std::move(*signer), std::chrono::seconds(15));
}

// The label given to the HMAC is as much a part of the hash key as the secret is. Changing either
// one changes the key, and plan hashes recorded earlier would no longer match.
fleet::NodeConfig NodeConfigOf(const config::File& cfg, std::string_view control_secret) {
  fleet::NodeConfig n;
  // The cast drops any part of the interval below a millisecond.
  n.ForceInterval = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.nodes.apply_interval);
  n.BaseHost = cfg.deployment.base_host;
  n.ControlHost = cfg.deployment.control_host;
  n.GrafanaOAuthIssuer = cfg.auth.issuer;
  n.GrafanaOAuthClientID = cfg.auth.grafana_client_id;
  n.GrafanaOAuthClientSecret = cfg.auth.grafana_client_secret;
  n.GrafanaOperatorAllow = cfg.auth.operator_allow;
  n.GrafanaRootURL = cfg.auth.grafana_root_url;
  n.AlertWebhookURL = cfg.observability.alert_webhook_url;
  n.AlertWebhookToken = cfg.observability.alert_webhook_token;
  // Filled by position: customer number, API key, API password.
  n.Netcup = {cfg.edge.netcup_customer_number, cfg.edge.netcup_api_key,
              cfg.edge.netcup_api_password};
  n.EdgeInternalIssuer = cfg.edge.InternalIssuer();
  // A key of its own, so the plan hash tells nothing about the secret either.
  n.HashKey = crypto::HmacSha256(control_secret, "steerd node plan hash");
  n.Logger = [](std::string_view line) { LogLine(line); };
  return n;
}

std::shared_ptr<fleet::NodeReconciler> BuildNodeReconciler(const config::File& cfg,
                                                           std::shared_ptr<dbx::Pool> pool,
                                                           db::Queries q,
                                                           std::shared_ptr<ssh::Service> nodes,
                                                           std::string_view control_secret) {
  if (!nodes) return nullptr;
  // The bundle is passed by address and not copied here, so it has to outlive the reconciler.
  return fleet::NodeReconciler::New(std::move(pool), q, std::move(nodes), &hostfiles::Bundle(),
                                    NodeConfigOf(cfg, control_secret));
}

}  // namespace steerd::cmd
