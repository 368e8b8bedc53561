/*
 * Brings a node's metrics, logs, dashboard and alerting units into the state its environment map
 * asks for. ParseObsInputs turns the map into an ObsInputs, and ApplyObservability joins that with
 * the host and the bundled assets in one ObsContext. The context passes through Layout, Configure,
 * Validate and Units in that order: directories must exist before files go in, and files must pass
 * their checks before a unit is started or restarted. The Components table says which unit takes
 * part in which step. Config writers note changed units in the context's dirty set, from which
 * Units picks restart or start.
 */
#include "fleet/observability.h"

#include <fmt/format.h>

#include <vector>

#include "core/quote.h"
#include "core/text.h"
#include "hostfiles/placeholders.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

constexpr std::string_view kAlloyUnit = "vyr-alloy.service";
constexpr std::string_view kPrometheusUnit = "vyr-prometheus.service";
constexpr std::string_view kLogsUnit = "vyr-victorialogs.service";
constexpr std::string_view kGrafanaUnit = "vyr-grafana.service";
constexpr std::string_view kAlertmanagerUnit = "vyr-alertmanager.service";
// The two default URLs point at loopback and are the last resort of AlloyEnv, after the inputs and
// the installed alloy.env.
constexpr std::string_view kDefaultMetricsURL = "http://127.0.0.1:9090/api/v1/write";
constexpr std::string_view kDefaultLogsURL =
    "http://127.0.0.1:9428/insert/loki/api/v1/push?_msg_field=message,msg,uri";

// A missing key and an empty value look the same to callers, so defaults apply to both.
std::string Get(const StepEnv& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

// An IPv6 wildcard is matched with and without brackets, since either spelling may be configured.
bool Wildcard(std::string_view bind) {
  return bind == "*" || bind == "::" || bind == "[::]" || bind == "0.0.0.0";
}

// The text inside a YAML double-quoted scalar.
std::string YamlQuoted(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Backslash and double quote each get a backslash in front, so a"b becomes a\"b. Line breaks
    // pass through as they are; ParseObsInputs has already refused them in the webhook URL.
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out;
}

// Turns the changed flag of a host operation into a dirty mark for the unit that reads the file.
// An unchanged file leaves the set alone, so a repeated run with equal contents does not cause a
// restart; an error is passed on and marks nothing.
Status Mark(Result<bool> changed, ObsContext& c, std::string_view unit) {
  if (!changed) return Fail(changed.error());
  if (*changed) c.dirty.insert(std::string(unit));
  return {};
}

using Pred = bool (*)(const ObsInputs&);
using Writer = Status (*)(ObsContext&);
using Checks = Result<std::vector<std::pair<std::string, Check>>> (*)(ObsContext&);

// Builds the body of alloy.env. Each write URL is settled on its own: the input first, then the
// value in the installed file, then the loopback default. With only the metrics URL given, for
// example, the logs URL still comes from the installed file.
Result<std::string> AlloyEnv(ObsContext& c) {
  std::string metrics = c.in.MetricsWriteURL, logs = c.in.LogsWriteURL;
  if (metrics.empty() || logs.empty()) {
    // A node keeps pushing where it pushed before while no collector is
    // active, instead of falling back to a store it does not run.
    auto current = c.host.ReadFile(c.ctx, std::string(kCredentialDir) + "/alloy.env");
    if (!current) return Fail(current.error());
    // No installed file, as on a first run, is no error; the empty URLs then fall to the defaults
    // below.
    if (*current) {
      if (metrics.empty()) metrics = EnvValue(**current, "VYR_METRICS_WRITE_URL");
      if (logs.empty()) logs = EnvValue(**current, "VYR_LOGS_WRITE_URL");
    }
  }
  // Without a journal directory on the host, VYR_JOURNAL_PATH is written with an empty value, so
  // all four keys are present either way.
  auto journal = c.host.Exists(c.ctx, "/var/log/journal", PathKind::kDirectory);
  if (!journal) return Fail(journal.error());
  return fmt::format(
      "VYR_METRICS_WRITE_URL={}\nVYR_LOGS_WRITE_URL={}\nVYR_EDGE_PROBE_URL={}\nVYR_JOURNAL_PATH={}"
      "\n",
      metrics.empty() ? kDefaultMetricsURL : metrics, logs.empty() ? kDefaultLogsURL : logs,
      c.in.EdgeProbeURL, *journal ? "/var/log/journal" : "");
}

// Joins several assets into the one file alloy.alloy. Two parts go to each agent node; the other
// two depend on the host and the inputs.
Status AlloyConfig(ObsContext& c) {
  std::string body;
  for (auto name : {"alloy.alloy", "alloy-workloads.alloy"}) {
    auto part = ObsAsset(c.bundle, name);
    if (!part) return Fail(part.error());
    body += *part;
  }
  // The control plane's own config file on the host decides whether its scrape part is added; no
  // input names that role.
  auto control = c.host.Exists(c.ctx, "/srv/vyr/control/config.ini", PathKind::kFile);
  if (!control) return Fail(control.error());
  if (*control) {
    auto part = ObsAsset(c.bundle, "alloy-steerd.alloy");
    if (!part) return Fail(part.error());
    body += *part;
  }
  if (c.in.ProbeEdge) {
    auto part = ObsAsset(c.bundle, "alloy-blackbox.alloy");
    if (!part) return Fail(part.error());
    body += *part;
  }
  // Replaced after the last part is appended, so that a placeholder in an optional part is filled
  // too.
  body = ReplaceAll(std::move(body), hostfiles::kBaseHostPlaceholder,
                    ToLower(TrimSpace(c.in.BaseHost)));
  c.log(fmt::format("alloy steerd scrape={} edge probe={}", *control, c.in.ProbeEdge));
  if (auto s = Mark(c.host.InstallFile(c.ctx, File{ObsEtcPath("alloy.alloy"), body, "0644"}), c,
                    kAlloyUnit);
      !s) {
    return s;
  }
  // The environment file feeds the same unit as the config, so a change in either one marks it for
  // a restart. AlloyEnv must run before the install, because it reads the values that the install
  // replaces.
  auto env = AlloyEnv(c);
  if (!env) return Fail(env.error());
  return Mark(c.host.InstallCredential(c.ctx, "alloy.env", *env), c, kAlloyUnit);
}

// Reads back the alloy.env that AlloyConfig has just installed and hands its values to the
// validator, which is thus run with the settings written for the unit. This relies on Configure
// coming before Validate.
Result<std::vector<std::pair<std::string, Check>>> AlloyChecks(ObsContext& c) {
  auto current = c.host.ReadFile(c.ctx, std::string(kCredentialDir) + "/alloy.env");
  if (!current) return Fail(current.error());
  Check check{.Command = "alloy validate " + ssh::ShellQuote(ObsEtcPath("alloy.alloy")),
              .DiscardOutput = true};
  if (*current) {
    for (auto key : {"VYR_METRICS_WRITE_URL", "VYR_LOGS_WRITE_URL", "VYR_EDGE_PROBE_URL",
                     "VYR_JOURNAL_PATH"}) {
      check.Env[key] = EnvValue(**current, key);
    }
  }
  return std::vector<std::pair<std::string, Check>>{{"alloy.alloy", check}};
}

// Writes the Prometheus config and its alert rules; a change in either marks Prometheus. The rules
// are installed even with alerting off.
Status StoresConfig(ObsContext& c) {
  auto prom = ObsAsset(c.bundle, "prometheus.yml");
  if (!prom) return Fail(prom.error());
  std::string body = ReplaceAll(*prom, hostfiles::kObsBindPlaceholder, c.in.StoresBind);
  if (c.in.RunAlerting) {
    body += fmt::format(
        "\n# Appended by steerd's observability action: an alert webhook URL is configured, so\n"
        "# Alertmanager runs on this host too, bound only to the stores' address.\n"
        "# Prometheus hands it every firing alert.\n"
        "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: [\"{}:9093\"]\n",
        YamlQuoted(c.in.StoresBind));
  }
  if (auto s = Mark(c.host.InstallFile(c.ctx, File{ObsEtcPath("prometheus.yml"), body, "0644"}), c,
                    kPrometheusUnit);
      !s) {
    return s;
  }
  auto alerts = ObsAsset(c.bundle, "alerts.yml");
  if (!alerts) return Fail(alerts.error());
  return Mark(c.host.InstallFile(c.ctx, File{ObsEtcPath("alerts.yml"), *alerts, "0644"}), c,
              kPrometheusUnit);
}

// Both commands read the installed files, so they test what StoresConfig left on the host.
Result<std::vector<std::pair<std::string, Check>>> StoresChecks(ObsContext&) {
  return std::vector<std::pair<std::string, Check>>{
      {"prometheus.yml",
       Check{.Command = "promtool check config " + ssh::ShellQuote(ObsEtcPath("prometheus.yml")),
             .DiscardOutput = true}},
      {"alerts.yml",
       Check{.Command = "promtool check rules " + ssh::ShellQuote(ObsEtcPath("alerts.yml")),
             .DiscardOutput = true}}};
}

// Runs on each node with the stores role, alerting or not, so that switching alerting off also
// removes the old config and token.
Status AlertmanagerConfig(ObsContext& c) {
  const std::string config = ObsEtcPath("alertmanager.yml"),
                    token = ObsEtcPath("alertmanager-token");
  if (!c.in.RunAlerting) {
    for (const auto& path : {config, token}) {
      if (auto s = Mark(c.host.Remove(c.ctx, path), c, kAlertmanagerUnit); !s) return s;
    }
    return {};
  }
  auto tmpl = ObsAsset(c.bundle, "alertmanager.yml");
  if (!tmpl) return Fail(tmpl.error());
  std::string body =
      ReplaceAll(*tmpl, hostfiles::kAlertWebhookURLPlaceholder, YamlQuoted(c.in.WebhookURL));
  // The token goes into a file of its own with mode 0600, and the config names only its path. The
  // appended lines continue the last entry of the template, so their indentation must fit the end
  // of that asset.
  if (!c.in.WebhookToken.empty()) {
    body += fmt::format(
        "        http_config:\n          authorization:\n            type: Bearer\n"
        "            credentials_file: {}\n",
        token);
    // The token is installed before the config that refers to it.
    if (auto s = Mark(c.host.InstallFile(c.ctx, File{token, c.in.WebhookToken + "\n", "0600"}), c,
                      kAlertmanagerUnit);
        !s) {
      return s;
    }
    c.log("alerting on, webhook authenticated with a bearer token");
  } else {
    // A token left from an earlier run is removed once none is configured.
    if (auto s = Mark(c.host.Remove(c.ctx, token), c, kAlertmanagerUnit); !s) return s;
    c.log("alerting on, webhook unauthenticated (no token configured)");
  }
  return Mark(c.host.InstallFile(c.ctx, File{config, body, "0600"}), c, kAlertmanagerUnit);
}

Result<std::vector<std::pair<std::string, Check>>> AlertmanagerChecks(ObsContext&) {
  return std::vector<std::pair<std::string, Check>>{
      {"alertmanager.yml",
       Check{.Command = "amtool check-config " + ssh::ShellQuote(ObsEtcPath("alertmanager.yml")),
             .DiscardOutput = true}}};
}

// One row of the table that the four steps walk. A null config or checks means the unit has no
// such step.
struct Component {
  std::string_view unit;
  // Decides whether the unit belongs on this node; Layout, Validate and Units go by it.
  Pred when;
  // Relative to the observability root, and created only when the unit is selected.
  std::vector<std::string_view> dirs;
  Writer config;
  // Lets a writer run where its unit does not, so that it can clean up.
  Pred config_when;  // null: when
  Checks checks;
};

// Built once, on first use. Row order is also the order in which units are configured, checked and
// started.
const std::vector<Component>& Components() {
  static const std::vector<Component> table = {
      {kAlloyUnit,
       [](const ObsInputs& i) { return i.RunAgent; },
       {"data/alloy", "targets"},
       AlloyConfig,
       nullptr,
       AlloyChecks},
      {kPrometheusUnit,
       [](const ObsInputs& i) { return i.RunStores; },
       {"data/prometheus"},
       StoresConfig,
       nullptr,
       StoresChecks},
      {kLogsUnit,
       [](const ObsInputs& i) { return i.RunStores; },
       {"data/victorialogs"},
       nullptr,
       nullptr,
       nullptr},
      {kGrafanaUnit,
       [](const ObsInputs& i) { return i.RunGrafana; },
       {"data/grafana/plugins"},
       ObsGrafanaConfig,
       nullptr,
       nullptr},
      {kAlertmanagerUnit,
       [](const ObsInputs& i) { return i.RunAlerting; },
       {"data/alertmanager"},
       AlertmanagerConfig,
       [](const ObsInputs& i) { return i.RunStores; },
       AlertmanagerChecks},
  };
  return table;
}

std::string Under(std::string_view rel) { return std::string(kObsRoot) + "/" + std::string(rel); }

// The data directory is made first with mode 0700, before the directories below it; an empty mode
// leaves the others' modes alone. InstallFile does not create directories, hence this step
// precedes Configure.
Status Layout(ObsContext& c) {
  for (const Dir& d : {Dir{Under("etc"), ""}, Dir{Under("data"), "0700"}}) {
    if (auto made = c.host.EnsureDir(c.ctx, d); !made) return Fail(made.error());
  }
  for (const auto& comp : Components()) {
    if (!comp.when(c.in)) continue;
    for (auto rel : comp.dirs) {
      if (auto made = c.host.EnsureDir(c.ctx, Dir{Under(rel), ""}); !made) {
        return Fail(made.error());
      }
    }
  }
  return {};
}

Status Configure(ObsContext& c) {
  for (const auto& comp : Components()) {
    // Alertmanager is the row with a separate condition: on a stores node without a webhook its
    // writer still runs, and takes the removal path.
    if (!comp.config || !(comp.config_when ? comp.config_when : comp.when)(c.in)) continue;
    if (auto s = comp.config(c); !s) return s;
  }
  return {};
}

// Stops at the first failing check, before Units has touched a unit. It goes by when and not
// config_when, since an Alertmanager that is switched off has no config left to check.
Status Validate(ObsContext& c) {
  for (const auto& comp : Components()) {
    if (!comp.checks || !comp.when(c.in)) continue;
    auto checks = comp.checks(c);
    if (!checks) return Fail(checks.error());
    for (const auto& [label, check] : *checks) {
      if (auto s = c.host.RunCheck(c.ctx, check); !s) {
        return Wrap(s.error(), fmt::format("{} does not check out", label));
      }
    }
  }
  return {};
}

// Comes last, as it acts on the marks the config writers left. The bind address is written here
// and not in Configure, because three units share it.
Status Units(ObsContext& c) {
  if (c.in.RunStores) {
    auto changed = c.host.InstallCredential(c.ctx, "observability.env",
                                            "VYR_OBS_BIND=" + c.in.StoresBind + "\n");
    if (!changed) return Fail(changed.error());
    if (*changed) {
      // Alertmanager may be marked here while alerting is off; that has no effect, as the mark is
      // looked up only for selected units.
      for (auto unit : {kPrometheusUnit, kLogsUnit, kAlertmanagerUnit}) {
        c.dirty.insert(std::string(unit));
      }
    }
  }
  for (const auto& comp : Components()) {
    if (!comp.when(c.in)) {
      // Of the units that are not selected, only Alertmanager is stopped; the others are left as
      // they are. It is stopped on nodes without stores too, where a missing unit file is no
      // failure.
      if (comp.unit == kAlertmanagerUnit) {
        if (auto s = c.host.StopUnit(c.ctx, comp.unit); !s) return s;
      }
      continue;
    }
    // Checked before start or restart, so an unprovisioned node is reported as such.
    if (auto s = c.host.RequireUnit(c.ctx, comp.unit); !s) return s;
    if (c.dirty.contains(std::string(comp.unit))) {
      if (auto s = c.host.RestartUnit(c.ctx, comp.unit); !s) return s;
      c.log(fmt::format("restarted {} (its config moved)", comp.unit));
    } else if (auto s = c.host.StartUnit(c.ctx, comp.unit); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

std::string ObsEtcPath(std::string_view rel) {
  return std::string(kObsEtc) + "/" + std::string(rel);
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to find must not be empty.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The last assignment wins: for "A=1\nA=2" the key A gives 2. The prefix includes the equals sign,
// so A does not match AB=3. A missing key gives an empty string, just like an empty value.
std::string EnvValue(std::string_view file, std::string_view key) {
  std::string value;
  const std::string prefix = std::string(key) + "=";
  size_t start = 0;
  while (start <= file.size()) {
    size_t nl = file.find('\n', start);
    // The last line may lack a newline. Setting nl to the size makes the next start size + 1,
    // which ends the loop.
    if (nl == std::string_view::npos) nl = file.size();
    std::string_view line = TrimSpace(file.substr(start, nl - start));
    if (line.starts_with(prefix)) value = std::string(line.substr(prefix.size()));
    start = nl + 1;
  }
  return value;
}

Result<std::string> ObsAsset(const hostfiles::Tree& bundle, std::string_view name) {
  auto bytes = bundle.Read("observability/" + std::string(name));
  if (!bytes) return Wrap(bytes.error(), fmt::format("read embedded observability/{}", name));
  return std::string(*bytes);
}

// Checks and defaults the environment without touching the host, so a bad value is refused before
// anything changes.
Result<ObsInputs> ParseObsInputs(const StepEnv& env) {
  ObsInputs in;
  const std::string role = Get(env, "VYR_OBS_ROLE");
  // No role means a single node that runs everything.
  if (role.empty()) {
    in.RunAgent = in.RunStores = in.RunGrafana = true;
  } else {
    size_t start = 0;
    // Roles add up, and blanks around commas are dropped: "agent, stores" selects both. A trailing
    // comma yields an empty token, which is refused as unknown.
    while (start <= role.size()) {
      size_t comma = role.find(',', start);
      if (comma == std::string::npos) comma = role.size();
      std::string_view token = TrimSpace(std::string_view(role).substr(start, comma - start));
      if (token == "agent") {
        in.RunAgent = true;
      } else if (token == "stores") {
        in.RunStores = true;
      } else if (token == "grafana") {
        in.RunGrafana = true;
      } else if (token == "collector") {
        in.RunStores = in.RunGrafana = true;
      } else if (token == "all") {
        in.RunAgent = in.RunStores = in.RunGrafana = true;
      } else {
        return Fail(fmt::format(
            "VYR_OBS_ROLE must be a comma-separated set of agent, stores, grafana, collector or "
            "all (got {})",
            Quote(role)));
      }
      start = comma + 1;
    }
  }
  in.WebhookURL = Get(env, "VYR_ALERT_WEBHOOK_URL");
  in.WebhookToken = Get(env, "VYR_ALERT_WEBHOOK_TOKEN");
  // Needs the finished role set, so it must follow the loop. A webhook URL on a node without
  // stores is accepted but does not turn alerting on.
  in.RunAlerting = in.RunStores && !in.WebhookURL.empty();
  if (!in.WebhookToken.empty() && in.WebhookURL.empty()) {
    return Fail(
        "VYR_ALERT_WEBHOOK_TOKEN is set with no VYR_ALERT_WEBHOOK_URL — there is nowhere to send "
        "an alert");
  }
  if (!in.WebhookURL.empty() && !in.WebhookURL.starts_with("http://") &&
      !in.WebhookURL.starts_with("https://")) {
    return Fail("VYR_ALERT_WEBHOOK_URL must be an http:// or https:// URL");
  }
  // Both end up on lines of configuration files; a line break in either
  // would add lines of its own.
  for (const auto* v : {&in.WebhookURL, &in.WebhookToken}) {
    for (char ch : *v) {
      // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from counting as negative and
      // being refused where char is signed.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
        return Fail(
            "VYR_ALERT_WEBHOOK_URL and VYR_ALERT_WEBHOOK_TOKEN must not hold control characters");
      }
    }
  }
  in.StoresBind = Get(env, "VYR_OBS_BIND");
  if (in.StoresBind.empty()) in.StoresBind = "127.0.0.1";
  if (Wildcard(in.StoresBind)) {
    return Fail(fmt::format("refusing to bind {} — the stores get no public listener, ever",
                            in.StoresBind));
  }
  in.StoresAt = Get(env, "VYR_OBS_STORES_AT");
  // Without an address of their own, the stores are looked for where this node would bind them.
  if (in.StoresAt.empty()) in.StoresAt = in.StoresBind;
  in.GrafanaBind = Get(env, "VYR_GRAFANA_BIND");
  if (in.GrafanaBind.empty()) in.GrafanaBind = "127.0.0.1";
  if (Wildcard(in.GrafanaBind)) {
    return Fail(fmt::format(
        "refusing to bind Grafana to {} — the edge proxies it over the tunnel, it never listens "
        "publicly itself",
        in.GrafanaBind));
  }
  // Both may stay empty here; AlloyEnv settles them later, when it can read the host.
  in.MetricsWriteURL = Get(env, "VYR_METRICS_WRITE_URL");
  in.LogsWriteURL = Get(env, "VYR_LOGS_WRITE_URL");
  std::string control = Get(env, "CONTROL_HOST");
  if (control.empty()) control = std::string(kDefaultControlHost);
  in.EdgeProbeURL = "https://" + control + "/livez";
  const std::string probe = Get(env, "VYR_OBS_PROBE_EDGE");
  // Only these words assign the flag. An empty value or one of the words for on keeps the initial
  // value of ObsInputs; matching is case-sensitive, so "True" is refused.
  if (probe == "0" || probe == "no" || probe == "off" || probe == "false") {
    in.ProbeEdge = false;
  } else if (!probe.empty() && probe != "1" && probe != "on" && probe != "yes" && probe != "true") {
    return Fail(fmt::format("VYR_OBS_PROBE_EDGE must be a boolean (got {})", Quote(probe)));
  }
  in.RootURL = Get(env, "VYR_GRAFANA_ROOT_URL");
  if (in.RootURL.empty()) in.RootURL = "http://localhost:3000/";
  std::string_view issuer = TrimSpace(Get(env, "VYR_GRAFANA_OAUTH_ISSUER"));
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  in.OAuthIssuer = issuer.empty() ? std::string(kDefaultForge) : std::string(issuer);
  in.OAuthClientID = Get(env, "VYR_GRAFANA_OAUTH_CLIENT_ID");
  in.OAuthClientSecret = Get(env, "VYR_GRAFANA_OAUTH_CLIENT_SECRET");
  in.OAuthRolePath = Get(env, "VYR_GRAFANA_OAUTH_ROLE_ATTRIBUTE_PATH");
  return in;
}

Status ApplyObservability(const Context& ctx, Host& host, const NodeConfig& cfg,
                          const hostfiles::Tree& bundle, std::string_view node,
                          const StepEnv& env) {
  auto parsed = ParseObsInputs(env);
  if (!parsed) return Fail(parsed.error());
  ObsInputs& in = *parsed;
  // The base host comes from the node config, not the environment, and must be set before
  // AlloyConfig fills its placeholder.
  in.BaseHost = cfg.BaseHost;
  const std::string name(node);
  auto log = [&cfg, name](std::string_view line) { cfg.Logf("obs {}: {}", name, line); };
  if (in.RunStores && in.RunGrafana) {
    log(fmt::format("role all/collector, binding {}", in.StoresBind));
  } else if (in.RunStores) {
    log(fmt::format("role stores, binding {}", in.StoresBind));
  } else if (in.RunGrafana) {
    log(fmt::format("role grafana, querying the stores at {}", in.StoresAt));
  } else {
    log(fmt::format("role agent, pushing to {}", in.MetricsWriteURL));
  }
  // Starts empty on each call, so the marks cover only changes made by this run.
  std::set<std::string> dirty;
  ObsContext c{ctx, host, bundle, dirty, log, in};
  // Each step returns at its first error and the later ones are skipped; files already installed
  // are not rolled back.
  if (auto s = Layout(c); !s) return s;
  if (auto s = Configure(c); !s) return s;
  if (auto s = Validate(c); !s) return s;
  return Units(c);
}

}  // namespace steerd::fleet
