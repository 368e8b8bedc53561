/*
 * Builds a one-line stop script from a stored role list. TeardownSteps turns the expanded roles
 * into ordered steps, and TeardownCommand renders each as a systemctl call or a raw fragment. Stop
 * failures are swallowed, so one unit that is absent does not keep later ones running.
 */
#include "fleet/teardown.h"

#include <vector>

#include "fleet/roles.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

// Either a unit to stop or a shell fragment inserted unchanged.
struct TeardownStep {
  std::string unit;
  std::string shell;
};

std::vector<TeardownStep> TeardownSteps(std::string_view stored_roles) {
  auto roles = ExpandRoles(stored_roles);
  std::vector<TeardownStep> steps;
  auto unit = [&](std::string name) { steps.push_back({std::move(name), {}}); };
  auto shell = [&](std::string fragment) { steps.push_back({{}, std::move(fragment)}); };
  if (roles.contains(kRoleEdge)) unit("vyr-caddy.service");
  if (roles.contains(kRoleApp)) {
    unit("vyr-address-dataset.timer");
    // The patterns stay quoted so that systemctl matches them against units, not the shell against
    // file names.
    shell("vyr_stop_units 'vyr-tenant-*.service' 'vyr-service-*.service'");
  }
  if (roles.contains(kRoleScratch)) shell("vyr_stop_units 'vyr-drill*.service'");
  if (roles.contains(kRoleCollector)) {
    unit("vyr-prometheus.service");
    unit("vyr-victorialogs.service");
  }
  if (roles.contains(kRoleGrafana)) unit("vyr-grafana.service");
  // Added whatever the roles are, so the list is never empty; the tunnel units stop last.
  unit("vyr-alloy.service");
  shell("vyr_stop_units 'vyr-wireguard@*.service'");
  return steps;
}

}  // namespace

std::string TeardownCommand(std::string_view stored_roles) {
  auto steps = TeardownSteps(stored_roles);
  std::string out =
      "set -u; if ! command -v systemctl >/dev/null 2>&1; then echo 'no systemd on this host' "
      ">&2; exit 1; fi; ";
  // The helper must be defined before the first fragment that calls it, and only once.
  for (const auto& step : steps) {
    if (!step.shell.empty()) {
      out += "vyr_stop_units() { systemctl stop \"$@\" >/dev/null 2>&1 || true; }; ";
      break;
    }
  }
  for (const auto& step : steps) {
    if (!step.unit.empty()) {
      out += "systemctl stop " + ssh::ShellQuote(step.unit) + " >/dev/null 2>&1 || true; ";
    } else {
      out += step.shell + "; ";
    }
  }
  out += "true";
  return out;
}

}  // namespace steerd::fleet
