#pragma once

// The parsed inputs of the observability action; shared by its writers.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "fleet/actions.h"
#include "fleet/host.h"
#include "hostfiles/bundle.h"

namespace steerd::fleet {

inline constexpr std::string_view kObsRoot = "/srv/vyr/observability";
inline constexpr std::string_view kObsEtc = "/srv/vyr/observability/etc";

struct ObsInputs {
  bool RunAgent = false;
  bool RunStores = false;
  bool RunGrafana = false;
  bool RunAlerting = false;
  std::string StoresBind;
  std::string GrafanaBind;
  std::string StoresAt;
  std::string MetricsWriteURL;
  std::string LogsWriteURL;
  std::string EdgeProbeURL;
  bool ProbeEdge = true;
  std::string WebhookURL;
  std::string WebhookToken;
  std::string OAuthIssuer;
  std::string OAuthClientID;
  std::string OAuthClientSecret;
  std::string OAuthRolePath;
  std::string RootURL;
  std::string BaseHost;  // from the settings: fills the agent's host filter
};

Result<ObsInputs> ParseObsInputs(const StepEnv& env);

// What one configuration writer works with.
struct ObsContext {
  const Context& ctx;
  Host& host;
  const hostfiles::Tree& bundle;
  std::set<std::string>& dirty;  // units whose configuration changed
  std::function<void(std::string_view)> log;
  const ObsInputs& in;
};

// A path under the configuration directory.
std::string ObsEtcPath(std::string_view rel);
// The text with every from replaced by to.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// The bundle file observability/<name>.
Result<std::string> ObsAsset(const hostfiles::Tree& bundle, std::string_view name);

Status ObsGrafanaConfig(ObsContext& c);
std::string OAuthProviderName(std::string_view issuer);
Result<std::string> GenerateGrafanaPassword();

}  // namespace steerd::fleet
