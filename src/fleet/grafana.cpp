/*
 * Installs Grafana's configuration on a node and keeps its admin password stable. ObsGrafanaConfig
 * works in order: grafana.ini, the provisioning directories and files, the dashboards, the removal
 * of retired dashboards, and last the credential file. Each step that alters content sets one
 * shared flag, and the finish lambda turns that flag into an entry for the unit in the context's
 * dirty set. Nothing is restarted here. The first error ends the run, with the changes noted so
 * far still recorded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "fleet/bundle_tree.h"
#include "fleet/observability.h"
#include "hostfiles/placeholders.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

constexpr std::string_view kGrafanaUnit = "vyr-grafana.service";
constexpr std::string_view kGrafanaEnv = "grafana.env";
constexpr std::string_view kDashboards = "observability/dashboards";

// The client ID and secret are left out because grafana.ini is installed with mode 0644; they go
// as GF_AUTH_GENERIC_OAUTH_* variables into the 0600 credential file.
std::string SignInBlock(const ObsInputs& in) {
  const std::string& issuer = in.OAuthIssuer;
  return fmt::format(
      "\n[auth]\ndisable_login_form = true\n\n[auth.generic_oauth]\nenabled = true\n"
      "name = {}\nallow_sign_up = true\nscopes = openid profile email\n"
      "auth_url = {}/login/oauth/authorize\ntoken_url = {}/login/oauth/access_token\n"
      "api_url = {}/login/oauth/userinfo\nuse_pkce = true\n"
      "login_attribute_path = preferred_username\nrole_attribute_path = {}\n"
      "role_attribute_strict = true\n",
      OAuthProviderName(issuer), issuer, issuer, issuer, in.OAuthRolePath);
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Reduces the issuer to its host and any port by cutting the scheme and everything from the first
// slash; the result is the name given to the sign-in provider.
std::string OAuthProviderName(std::string_view issuer) {
  if (issuer.starts_with("https://")) issuer.remove_prefix(8);
  if (issuer.starts_with("http://")) issuer.remove_prefix(7);
  issuer = issuer.substr(0, issuer.find('/'));
  return issuer.empty() ? "forge" : std::string(issuer);
}

Result<std::string> GenerateGrafanaPassword() {
  // 48 bytes encode to 64 characters without padding. About two of them are expected to be + or /
  // and dropped, which leaves far more than the 24 kept, so the length check below fails only on
  // very unlikely output.
  auto bytes = crypto::RandomBytes(48);
  if (!bytes) return Wrap(bytes.error(), "generate Grafana admin password");
  std::string encoded = crypto::Base64Encode(*bytes);
  std::erase_if(encoded, [](char ch) { return ch == '=' || ch == '+' || ch == '/'; });
  if (encoded.size() < 24) {
    return Fail(
        fmt::format("generate Grafana admin password: only {} usable characters", encoded.size()));
  }
  return encoded.substr(0, 24);
}

Status ObsGrafanaConfig(ObsContext& c) {
  bool changed = false;
  auto note = [&changed](const Result<bool>& r) -> Status {
    if (!r) return Fail(r.error());
    changed = changed || *r;
    return {};
  };
  // One switch for both halves of sign-in: the block in grafana.ini, which also turns the login
  // form off, and the client variables in the credential file. They must agree, so both test this
  // value.
  const bool sign_in =
      !c.in.OAuthClientID.empty() && !c.in.OAuthClientSecret.empty() && !c.in.OAuthRolePath.empty();
  // Once a file may have been installed, every exit must go through here; a plain return would
  // lose the mark for changes already made on the node.
  auto finish = [&](Status s) -> Status {
    if (changed) c.dirty.insert(std::string(kGrafanaUnit));
    return s;
  };

  auto ini = ObsAsset(c.bundle, "grafana.ini");
  if (!ini) return Fail(ini.error());
  // Without this test a renamed placeholder would make the replacement below do nothing, and the
  // file would be installed with no listen address set.
  if (ini->find(hostfiles::kGrafanaBindPlaceholder) == std::string::npos) {
    return Fail(fmt::format(
        "embedded observability/grafana.ini no longer contains {}; the listen address cannot be "
        "set",
        hostfiles::kGrafanaBindPlaceholder));
  }
  std::string body = ReplaceAll(*ini, hostfiles::kGrafanaBindPlaceholder, c.in.GrafanaBind);
  if (sign_in) body += SignInBlock(c.in);
  if (auto s = note(c.host.InstallFile(c.ctx, File{ObsEtcPath("grafana.ini"), body, "0644"})); !s) {
    return finish(s);
  }
  for (auto dir : {"provisioning/datasources", "provisioning/dashboards", "provisioning/plugins",
                   "provisioning/alerting", "provisioning/notifiers", "provisioning/access-control",
                   "dashboards"}) {
    // A newly made directory is not counted as a change; only failure matters here.
    if (auto made = c.host.EnsureDir(c.ctx, Dir{ObsEtcPath(dir), ""}); !made) {
      return finish(Fail(made.error()));
    }
  }
  auto sources = ObsAsset(c.bundle, "provisioning/datasources/vyr.yaml");
  if (!sources) return finish(Fail(sources.error()));
  std::string src = ReplaceAll(*sources, hostfiles::kObsStoresPlaceholder, c.in.StoresAt);
  src = ReplaceAll(std::move(src), hostfiles::kObsBindPlaceholder, c.in.StoresBind);
  if (auto s = note(c.host.InstallFile(
          c.ctx, File{ObsEtcPath("provisioning/datasources/vyr.yaml"), src, "0644"}));
      !s) {
    return finish(s);
  }
  auto provider = ObsAsset(c.bundle, "provisioning/dashboards/vyr.yaml");
  if (!provider) return finish(Fail(provider.error()));
  if (auto s = note(c.host.InstallFile(
          c.ctx, File{ObsEtcPath("provisioning/dashboards/vyr.yaml"), *provider, "0644"}));
      !s) {
    return finish(s);
  }
  const BundleTree tree(c.bundle);
  if (auto s = note(c.host.InstallTree(c.ctx, tree, kDashboards, ObsEtcPath("dashboards"), "0644"));
      !s) {
    return finish(s);
  }

  // Dashboards the bundle no longer carries would stay on screen for ever.
  std::set<std::string> carried;
  // Matching is by base name, since the node lists full paths under its own directory while the
  // bundle's paths start elsewhere.
  for (const auto& f : c.bundle.Under(std::string(kDashboards) + "/")) {
    carried.insert(BaseName(f.path));
  }
  // The glob stays outside the quotes so that the shell expands it. With no match the pattern
  // itself is left over, which the -f test filters out, and the final true keeps that failed test
  // from becoming the exit status.
  auto listed =
      c.host.Run(c.ctx, "for f in " + ssh::ShellQuote(ObsEtcPath("dashboards")) +
                            "/*.json; do [ -f \"$f\" ] && printf '%s\\n' \"$f\"; done; true");
  if (!listed.status) return finish(Fail(listed.status.error()));
  std::string_view out = listed.result.Stdout;
  for (size_t start = 0; start < out.size();) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string path(out.substr(start, nl - start));
    start = nl + 1;
    if (path.empty() || carried.contains(BaseName(path))) continue;
    auto removed = c.host.Remove(c.ctx, path);
    if (!removed) return finish(Fail(removed.error()));
    if (*removed) {
      changed = true;
      c.log(fmt::format("removed the retired dashboard {}", BaseName(path)));
    }
  }

  const std::string cred_path = std::string(kCredentialDir) + "/" + std::string(kGrafanaEnv);
  auto current = c.host.ReadFile(c.ctx, cred_path);
  if (!current) return finish(Fail(current.error()));
  // The password already on the node is reused, so a repeat run produces the same file and leaves
  // the unit clean; a missing file or an empty value leads to a new one.
  std::string password = *current ? EnvValue(**current, "GF_SECURITY_ADMIN_PASSWORD") : "";
  if (password.empty()) {
    auto made = GenerateGrafanaPassword();
    if (!made) return finish(Fail(made.error()));
    password = *made;
    c.log(fmt::format("generated a Grafana admin password in {}", cred_path));
  }
  // The file is rebuilt whole, so turning sign-in off drops its three variables, and that
  // difference counts as a change.
  std::string env = "GF_SECURITY_ADMIN_PASSWORD=" + password + "\n";
  if (sign_in) {
    env += "GF_SERVER_ROOT_URL=" + c.in.RootURL + "\n";
    env += "GF_AUTH_GENERIC_OAUTH_CLIENT_ID=" + c.in.OAuthClientID + "\n";
    env += "GF_AUTH_GENERIC_OAUTH_CLIENT_SECRET=" + c.in.OAuthClientSecret + "\n";
  }
  c.log(fmt::format("grafana forge oauth={} issuer={}", sign_in, c.in.OAuthIssuer));
  return finish(note(c.host.InstallCredential(c.ctx, kGrafanaEnv, env)));
}

}  // namespace steerd::fleet
