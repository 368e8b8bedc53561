#pragma once

#include <string_view>

namespace steerd::hostfiles {

// Texts in bundle files that the node reconciler replaces before installing
// them; every other byte is installed as carried.

// observability/prometheus.yml and provisioning/datasources/vyr.yaml: the
// address the stores bind to.
inline constexpr std::string_view kObsBindPlaceholder = "__OBS_BIND__";
// provisioning/datasources/vyr.yaml: the address Grafana reaches the stores at.
inline constexpr std::string_view kObsStoresPlaceholder = "__OBS_STORES__";
// observability/alertmanager.yml: the alert webhook's URL.
inline constexpr std::string_view kAlertWebhookURLPlaceholder = "__ALERT_WEBHOOK_URL__";
// observability/grafana.ini: the address Grafana listens on.
inline constexpr std::string_view kGrafanaBindPlaceholder = "__GRAFANA_BIND__";
// observability/alloy.alloy: the platform's base host, so the agent can tell
// the platform's own virtual hosts from made-up ones. The bundle is the same
// for every deployment, so the host cannot be written into it.
inline constexpr std::string_view kBaseHostPlaceholder = "__BASE_HOST__";

}  // namespace steerd::hostfiles
