/*
 * Pins what File::Validate answers, message for message. Each table case takes a fresh Base(), a
 * configuration that passes, applies one change function and compares the error text, so a failure
 * comes from that change alone. The numbers in the table name the rules, and a separate test
 * breaks three of them at once to show that the lowest number is reported. The last test checks
 * that an error does not repeat the secret it complains about.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "config/file.h"
#include "config/load.h"

namespace steerd::config {
namespace {

using namespace std::chrono_literals;

// Thirty-two bytes are ten groups of three and two left over, so the base64 text has 44 characters
// and ends in one '='. The 31-byte and 33-byte keys under rule 21 also come to 44 characters, with
// two '=' and with none, so the length of the text can't tell them apart; the decoded size has to
// be checked.
constexpr char kKey32[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// Every default plus the least a real deployment must set.
File Base() {
  // Fields not set below keep their declared defaults, and several cases lean on those: rule 12 is
  // reached without setting auth.mode because the default is oidc, and the case with a 5s body
  // bound fails against the default header bound of 10s. Changing a default can therefore change
  // the expected messages.
  File f = conf::Defaults(FileDeclaration());
  f.deployment.base_host = "vyr.example";
  f.deployment.control_host = "control.vyr.example";
  f.mcp.image = "registry.vyr.example/vyr/mcp:1";
  f.database.control_dsn = "postgres://steerd:pw@db:5432/steerd";
  f.database.tenant_admin_dsn = "postgres://admin:pw@db:5432/postgres";
  f.database.tenant_db_secret = "0123456789abcdef";
  f.mcp.database_password = "mcp-pw";
  f.mcp.encryption_key = kKey32;
  // Releases come from the package registry here. A case that switches to registry.local_dir must
  // clear both this field and packages_owner, or rule 4 refuses the mix.
  f.registry.packages_base_url = "https://forge.vyr.example/api/packages";
  f.registry.packages_owner = "vyr";
  f.auth.client_id = "steerd";
  f.auth.client_secret = "oidc-secret";
  f.auth.redirect_url = "https://control.vyr.example/v1/auth/callback";
  f.auth.operator_allow = "alice,bob";
  f.auth.session_secret = "session-secret";
  return f;
}

struct Case {
  const char* name;
  // Edits the File made for this case; whatever it leaves alone stays as Base() set it.
  std::function<void(File&)> change;
  std::string want;  // empty: the change is valid
};

TEST(Validate, BaseConfigurationIsValid) {
  // If this fails, the table below proves little, since its cases would no longer start from a
  // valid configuration.
  auto st = Base().Validate();
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(Validate, EveryRuleInOrder) {
  // Shared ending of the three rule 22 messages about binding every interface; each case puts the
  // setting's name and the quoted address in front of it.
  const std::string every_interface =
      " binds every interface, which publishes the control plane on this host's public address; "
      "name the addresses instead, e.g. 127.0.0.1:9090,172.17.0.1:9090";
  // Where a message lists several names they stand in byte order, not in the order in which the
  // change touches them. Blanks count as empty for required settings and secrets, but auth.mode is
  // compared as written, so " off" is refused.
  const std::vector<Case> cases = {
      // 1
      {"required settings",
       [](File& f) {
         // A lone blank is as good as missing, like the four fields cleared below. All five names
         // come back in one message, and database.tenant_app_host leads it although it is cleared
         // fourth.
         f.deployment.base_host = " ";
         f.deployment.control_host.clear();
         f.deployment.tenant_image.clear();
         f.database.tenant_app_host.clear();
         f.mcp.image.clear();
       },
       "missing required configuration: database.tenant_app_host, deployment.base_host, "
       "deployment.control_host, deployment.tenant_image, mcp.image"},
      {"one required setting", [](File& f) { f.mcp.image.clear(); },
       "missing required configuration: mcp.image"},
      // 2
      {"required secrets",
       [](File& f) {
         // Secrets are reported by the environment variable that supplies them, not by their field
         // name, so the operator knows what to add to the environment file.
         f.database.control_dsn.clear();
         f.mcp.encryption_key = "  ";
       },
       "missing required secrets in the environment file: VYR_CONTROL_DB, VYR_MCP_ENCRYPTION_KEY"},
      // 3
      {"placeholder secret",
       [](File& f) { f.database.tenant_db_secret = " sample-pg-seed-value "; },
       "VYR_TENANT_DB_SECRET is still the placeholder ops/dev/seed.sh used to fall back to; it "
       "derives every tenant's database password and access-token signing key, so it must be a "
       "real secret (openssl rand -hex 32)"},
      // 4
      {"local dir and registry", [](File& f) { f.registry.local_dir = "/srv/releases"; },
       "registry.local_dir and registry.packages_base_url are mutually exclusive: releases come "
       "either from the directory or from the package registry, and with both set nothing says "
       "which one a version was taken from"},
      {"local dir and owner",
       [](File& f) {
         // packages_owner is still set from Base(), so the message names it. In the case before
         // this one both registry fields are set, and the base URL is the one reported.
         f.registry.local_dir = "/srv/releases";
         f.registry.packages_base_url.clear();
       },
       "registry.local_dir and registry.packages_owner are mutually exclusive: releases come "
       "either from the directory or from the package registry, and with both set nothing says "
       "which one a version was taken from"},
      {"local dir alone",
       [](File& f) {
         f.registry.local_dir = "/srv/releases";
         // With both registry fields gone the directory is the sole source of releases, and
         // neither of them is demanded any more.
         f.registry.packages_base_url.clear();
         f.registry.packages_owner.clear();
       },
       ""},
      {"registry without base url", [](File& f) { f.registry.packages_base_url.clear(); },
       "registry.packages_base_url is required"},
      {"registry without owner", [](File& f) { f.registry.packages_owner = " "; },
       "registry.packages_owner is required"},
      // 5
      {"apex tenant without admin", [](File& f) { f.deployment.apex_tenant = "acme"; },
       "deployment.apex_admin_email is required with deployment.apex_tenant: it names the first "
       "administrator of that tenant"},
      // 6
      {"unknown auth mode", [](File& f) { f.auth.mode = "OIDC"; }, "auth.mode must be off or oidc"},
      {"auth mode with blanks", [](File& f) { f.auth.mode = " off"; },
       "auth.mode must be off or oidc"},
      {"empty auth mode", [](File& f) { f.auth.mode = ""; }, "auth.mode must be off or oidc"},
      {"auth off",
       [](File& f) {
         // Switching the mode off lifts the need for a client id; under oidc the same gap is
         // refused by rule 12.
         f.auth.mode = "off";
         f.auth.client_id.clear();
       },
       ""},
      // 7
      {"edge issuer", [](File& f) { f.edge.issuer = "letsencrypt"; },
       "edge.issuer must be acme or internal"},
      {"edge issuer empty", [](File& f) { f.edge.issuer = ""; }, ""},
      // 8
      {"relative admin socket", [](File& f) { f.edge.admin_socket = "admin.sock"; },
       "edge.admin_socket must be an absolute path"},
      {"relative storage dir", [](File& f) { f.edge.storage_dir = "caddy"; },
       "edge.storage_dir must be an absolute path"},
      {"no admin socket", [](File& f) { f.edge.admin_socket = ""; }, ""},
      // 9
      {"systemd scope", [](File& f) { f.deployment.systemd_scope = "User"; },
       "deployment.systemd_scope must be system or user"},
      // 10
      {"prefix under system", [](File& f) { f.deployment.workload_prefix = "acme"; },
       "deployment.workload_prefix must be vyr under the system scope: the root-installed unit "
       "templates are named vyr-*"},
      {"prefix under empty scope",
       [](File& f) {
         // An empty scope is treated as the system scope, so the foreign prefix is refused with
         // the same message as in the case above.
         f.deployment.systemd_scope = "";
         f.deployment.workload_prefix = "acme";
       },
       "deployment.workload_prefix must be vyr under the system scope: the root-installed unit "
       "templates are named vyr-*"},
      {"prefix under user",
       [](File& f) {
         // The fixed prefix comes from the root-installed unit templates, which matter under the
         // system scope; a user scope may choose its own.
         f.deployment.systemd_scope = "user";
         f.deployment.workload_prefix = "acme";
       },
       ""},
      // 11
      {"edge binary under system", [](File& f) { f.edge.binary = "/usr/bin/caddy"; },
       "edge.binary needs deployment.systemd_scope = user: steerd runs the caddy binary as a "
       "transient user unit, and the host's vyr-caddy.service owns the system-scope edge"},
      {"edge binary under user",
       [](File& f) {
         // The same binary is refused under the default scope in the case before; the user scope
         // is what makes it valid.
         f.edge.binary = "/usr/bin/caddy";
         f.deployment.systemd_scope = "user";
       },
       ""},
      // 12
      {"oidc with only the issuer",
       [](File& f) {
         // Capitals sort before small letters in byte order, so the two STEERD_ variables come
         // ahead of the auth.* keys. Five missing names give "are required"; the next case has one
         // missing and expects "is required".
         f.auth.client_id.clear();
         f.auth.client_secret.clear();
         f.auth.redirect_url.clear();
         f.auth.operator_allow.clear();
         f.auth.session_secret.clear();
       },
       "STEERD_OIDC_SECRET, STEERD_SESSION_SECRET, auth.client_id, auth.operator_allow, "
       "auth.redirect_url are required when auth.mode is oidc"},
      {"oidc missing one", [](File& f) { f.auth.issuer = " "; },
       "auth.issuer is required when auth.mode is oidc"},
      // 13
      {"grafana id alone", [](File& f) { f.auth.grafana_client_id = "grafana"; },
       "auth.grafana_client_id and GRAFANA_OAUTH_CLIENT_SECRET must be configured together"},
      {"grafana secret alone", [](File& f) { f.auth.grafana_client_secret = "x"; },
       "auth.grafana_client_id and GRAFANA_OAUTH_CLIENT_SECRET must be configured together"},
      // 14
      {"grafana without allow-list",
       [](File& f) {
         // Mode off takes rule 12 out of the way, which would otherwise report the blank
         // allow-list first. Client id and secret are both set so that rule 13 passes and rule 14
         // is the one reached.
         f.auth.mode = "off";
         f.auth.operator_allow = " ";
         f.auth.grafana_client_id = "grafana";
         f.auth.grafana_client_secret = "x";
       },
       "auth.operator_allow is required with Grafana OAuth"},
      // 15
      {"alert token without url", [](File& f) { f.observability.alert_webhook_token = "t"; },
       "VYR_ALERT_WEBHOOK_TOKEN is set without observability.alert_webhook_url; there is nowhere "
       "to send an alert"},
      // 16
      {"alert url scheme in capitals",
       [](File& f) { f.observability.alert_webhook_url = "HTTPS://alerts.example"; },
       "observability.alert_webhook_url must be an http:// or https:// URL"},
      {"alert url", [](File& f) { f.observability.alert_webhook_url = " https://alerts.example"; },
       ""},
      // 17
      {"both openai keys",
       [](File& f) {
         // Each key is valid without the other; the conflict is that one issues a credential per
         // tenant and the other shares a single one.
         f.openai.admin_key = "a";
         f.openai.api_key = "b";
       },
       "OPENAI_ADMIN_KEY and OPENAI_API_KEY are mutually exclusive: the admin key issues a "
       "credential per tenant, the api key hands every tenant the same one"},
      // 18
      {"project prefix without admin key", [](File& f) { f.openai.project_prefix = "p-"; },
       "openai.project_prefix names the projects steerd creates and does nothing without "
       "OPENAI_ADMIN_KEY"},
      // 19
      {"preview repository without prefix",
       [](File& f) { f.registry.preview_repo = "vyr/previews"; },
       "registry.preview_tag_prefix is required with preview_repository"},
      // 20
      {"feedback without forge",
       [](File& f) {
         // Turning feedback on makes the forge settings mandatory. The repository is given here,
         // so the message lists just the token and the API address.
         f.feedback.enabled = true;
         f.feedback.forgejo_repository = "vyr/feedback";
       },
       "VYR_FEEDBACK_FORGEJO_TOKEN, feedback.forgejo_api_url are required when feedback.enabled is "
       "true"},
      // 21
      {"url-safe encryption key",
       [](File& f) { f.mcp.encryption_key = "-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; },
       "VYR_MCP_ENCRYPTION_KEY must be base64-encoded 32-byte key material"},
      {"unpadded encryption key",
       [](File& f) { f.mcp.encryption_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"; },
       "VYR_MCP_ENCRYPTION_KEY must be base64-encoded 32-byte key material"},
      {"31-byte encryption key",
       [](File& f) { f.mcp.encryption_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="; },
       "VYR_MCP_ENCRYPTION_KEY must be base64-encoded 32-byte key material"},
      {"33-byte encryption key",
       [](File& f) { f.mcp.encryption_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"; },
       "VYR_MCP_ENCRYPTION_KEY must be base64-encoded 32-byte key material"},
      // 22
      {"wildcard listen", [](File& f) { f.deployment.listen = "127.0.0.1:9090, 0.0.0.0:9090"; },
       "deployment.listen: \"0.0.0.0:9090\"" + every_interface},
      {"empty host", [](File& f) { f.deployment.listen = ":9090"; },
       "deployment.listen: \":9090\"" + every_interface},
      {"bracketed any", [](File& f) { f.deployment.metrics_listen = "[::]:9090"; },
       "deployment.metrics_listen: \"[::]:9090\"" + every_interface},
      {"no port", [](File& f) { f.deployment.listen = "localhost"; },
       "deployment.listen: \"localhost\" is not host:port: address localhost: missing port in "
       "address"},
      {"bare ipv6", [](File& f) { f.deployment.listen = "::1:80"; },
       "deployment.listen: \"::1:80\" is not host:port: address ::1:80: too many colons in "
       "address"},
      {"blank port", [](File& f) { f.deployment.listen = "localhost:"; },
       "deployment.listen: \"localhost:\" has no port"},
      {"named listeners",
       [](File& f) {
         // The trailing commas leave empty entries, which are skipped, and blanks around an entry
         // are dropped. An empty metrics_listen is valid too. That differs from ":9090" above,
         // where an entry exists but its host is empty, which means every interface. An IPv6
         // address needs its brackets, or its colons can't be told from the one before the port.
         f.deployment.listen = "localhost:9090, [::1]:9090,,";
         f.deployment.metrics_listen = "";
       },
       ""},
      // 23
      {"backups without password", [](File& f) { f.backup.repository = "/srv/restic"; },
       "VYR_BACKUP_PASSWORD is required when backup.repository is set"},
      // 24
      {"backup env name", [](File& f) { f.backup_env["aws_key"] = "x"; },
       "VYR_BACKUP_ENV_aws_key is not a valid environment variable name (use A-Z, 0-9 and _, not "
       "starting with a digit)"},
      // 25
      {"relative secrets dir", [](File& f) { f.backup.secrets_dir = "control"; },
       "backup.secrets_dir must be an absolute path"},
      // 26
      {"drill hour below", [](File& f) { f.backup.drill_hour = -1; },
       "backup.drill_hour must be between 0 and 23"},
      {"drill hour above", [](File& f) { f.backup.drill_hour = 24; },
       "backup.drill_hour must be between 0 and 23"},
      {"drill hour edges", [](File& f) { f.backup.drill_hour = 23; }, ""},
      // 27
      {"snapshot ttl zero", [](File& f) { f.snapshot.ttl = 0s; }, "snapshot.ttl must be positive"},
      // 28
      {"negative snapshot limit", [](File& f) { f.snapshot.max_total = -1; },
       "snapshot.max_per_tenant and snapshot.max_total must not be negative"},
      // 29
      {"relative node key", [](File& f) { f.nodes.key_path = "node_key"; },
       "nodes.key_path must be an absolute path"},
      // 30
      {"relative broker key", [](File& f) { f.broker.key_path = "broker.pem"; },
       "broker.key_path must be an absolute path"},
      // 31
      {"workload env digit", [](File& f) { f.workload_env["1X"] = "x"; },
       "VYR_WORKLOAD_1X is not a valid environment variable name (use A-Z, 0-9 and _, not "
       "starting with a digit)"},
      {"workload env empty name", [](File& f) { f.workload_env[""] = "x"; },
       "VYR_WORKLOAD_ is not a valid environment variable name (use A-Z, 0-9 and _, not starting "
       "with a digit)"},
      {"workload env retired", [](File& f) { f.workload_env["VYR_DB"] = "x"; },
       "VYR_WORKLOAD_VYR_DB is reserved: set by steerd itself from the tenant's provisioned "
       "database"},
      {"workload env auth", [](File& f) { f.workload_env["VYR_AUTH_CLIENT"] = "x"; },
       "VYR_WORKLOAD_VYR_AUTH_CLIENT is reserved: now an [auth_broker] key steerd composes per "
       "tenant"},
      // 32
      {"workload config shape", [](File& f) { f.workload_config["voice.Language"] = "de"; },
       "workload_config: \"voice.Language\" is not a section.key pair (write it as e.g. "
       "voice.language)"},
      {"workload config two dots", [](File& f) { f.workload_config["a.b.c"] = "x"; },
       "workload_config: \"a.b.c\" is not a section.key pair (write it as e.g. voice.language)"},
      {"workload config reserved", [](File& f) { f.workload_config["server.listen"] = "x"; },
       "workload_config: server.listen is reserved: steerd allocates the workload port"},
      {"workload config newline", [](File& f) { f.workload_config["voice.language"] = "de\nx"; },
       "workload_config: voice.language carries a backtick or a newline, which the generated "
       "workload config.ini cannot quote"},
      {"workload config auth broker", [](File& f) { f.workload_config["auth_broker.x"] = "1"; },
       "workload_config: auth_broker.x is reserved: steerd composes the whole [auth_broker] "
       "section per tenant from its tenant_auth record"},
      {"workload config fine",
       [](File& f) {
         f.workload_config["voice.language"] = "de\r";
         // Reservation works key by key in the server section: server.listen is refused above
         // while server.log_level passes. The auth_broker section is closed as a whole.
         f.workload_config["server.log_level"] = "debug";
       },
       ""},
      // 33
      {"google half",
       [](File& f) {
         // Both brokers are half configured, one lacking its secret and the other its id. The
         // message names google alone, so the first incomplete pair ends the check.
         f.broker.google_id = "g";
         f.broker.microsoft_secret = "m";
       },
       "broker google (VYR_GOOGLE_CLIENT_SECRET) client id and secret must be configured together"},
      {"microsoft half", [](File& f) { f.broker.microsoft_id = "m"; },
       "broker microsoft (VYR_MS_CLIENT_SECRET) client id and secret must be configured together"},
      // 34
      {"no header bound", [](File& f) { f.edge.header_timeout = 0s; },
       "edge.header_timeout must be at least 1s (it is 0s): the edge closes a client that stalls "
       "longer"},
      {"a body bound of milliseconds", [](File& f) { f.edge.body_timeout = 90ms; },
       "edge.body_timeout must be at least 1s (it is 90ms): the edge closes a client that stalls "
       "longer"},
      {"negative idle bound", [](File& f) { f.edge.idle_timeout = -1min; },
       "edge.idle_timeout must be at least 1s (it is -1m0s): the edge closes a client that stalls "
       "longer"},
      {"body bound within the header's", [](File& f) { f.edge.body_timeout = 5s; },
       "edge.body_timeout (5s) must be at least edge.header_timeout (10s): it bounds a whole "
       "request, its header included"},
      {"shortest bounds",
       [](File& f) { f.edge.header_timeout = f.edge.body_timeout = f.edge.idle_timeout = 1s; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no change leaks into the next one.
    File f = Base();
    c.change(f);
    auto st = f.Validate();
    // An empty want turns the case round: the change must leave the configuration valid.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Ends the test here if the change was accepted, because an error can be read only from a
      // failed status. A wrong message below is merely recorded, and the remaining cases still
      // run.
      ASSERT_FALSE(st) << c.name;
      // Compares the full text, so rewording a message in the validator means editing this table
      // as well.
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(Validate, FirstFailingRuleWins) {
  File f = Base();
  // The rules are broken in reverse order, highest number first, so the result can't come from the
  // order of these assignments. Rule 2 is reported, and the message says nothing of the other two.
  f.snapshot.ttl = 0s;             // rule 27
  f.edge.issuer = "other";         // rule 7
  f.database.control_dsn.clear();  // rule 2
  EXPECT_EQ(f.Validate().error().Message(),
            "missing required secrets in the environment file: VYR_CONTROL_DB");
}

TEST(Validate, MessagesNeverCarrySecretValues) {
  File f = Base();
  // The '-' is outside the standard base64 alphabet, so rule 21 refuses this text. The search
  // below then makes sure that the message names the variable without quoting its value.
  f.mcp.encryption_key = "not-base64-secret";
  auto st = f.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("not-base64-secret"), std::string::npos);
}

}  // namespace
}  // namespace steerd::config
