/*
 * Declares the configuration record as one table that ties its fields to INI keys and, where they
 * have them, to command-line flags, defaults and environment names for secrets. Several helpers
 * fill sections of a single declaration, which is built on first use and then shared by reference.
 * Flag binding and file loading both start from that shared table, so they agree on names and
 * defaults. Defaults are written as text, the form a file value has too. An entry that carries a
 * secret name has neither a flag nor a default here.
 */
#include "config/load.h"

namespace steerd::config {
namespace {

// Where the stable tenant daemon image and the operators' forge live when the
// file does not say.
constexpr char kStableTenantImage[] = "registry.vyr.example/vyr/vyrd:stable";
// Serves as the default of auth.issuer only. The Forgejo addresses of the registry and feedback
// sections are separate keys without a default, so changing this does not move them.
constexpr char kOperatorForge[] = "https://forge.vyr.example";

// Fills the deployment section, the one with the most flags. A default has to be text that suits
// the type of its member, such as "false" for the optional boolean allow_destructive. An entry
// without a default leaves its field empty unless some source sets it.
void DeclareDeployment(conf::Declaration<File>& d) {
  using D = Deployment;
  // File keys, flags and members do not always share a name: tenant_storage is tenant_storage_root
  // in the file, and listen is set by the flag addr. Renaming a member is therefore harmless to
  // operators, while renaming a key or flag breaks existing files and command lines. The default
  // environment also reaches OpenAIProjectPrefix, which yields "vyr-prod" when no prefix is set.
  // public_https_port is text rather than a number, so that empty can mean leaving the port out of
  // URLs.
  d.Section("Deployment", &File::deployment, {.ini = "deployment"})
      .Key("Environment", &D::environment, {.ini = "environment", .def = "prod"})
      .Key("AllowDestructive", &D::allow_destructive, {.ini = "allow_destructive", .def = "false"})
      .Key("BaseHost", &D::base_host,
           {.ini = "base_host",
            .flag = "base-host",
            .usage = "base domain of tenant and preview virtual hosts (<slug>.<base-host>)"})
      .Key("ControlHost", &D::control_host,
           {.ini = "control_host",
            .flag = "control-host",
            .usage = "control-plane public hostname; empty omits the control vhost"})
      .Key("PublicHTTPSPort", &D::public_https_port,
           {.ini = "public_https_port",
            .flag = "public-https-port",
            .usage = "externally reachable HTTPS port for generated tenant URLs; empty/443 omits "
                     "the port"})
      .Key("TenantImage", &D::tenant_image,
           {.ini = "tenant_image",
            .flag = "tenant-image",
            .def = kStableTenantImage,
            .usage = "default vyrd image the reconciler deploys"})
      .Key(
          "ApexTenant", &D::apex_tenant,
          {.ini = "apex_tenant",
           .flag = "apex-tenant",
           .usage = "slug of a real tenant served at the apex (<base-host> itself) with full auth, "
                    "instead of an apex-branch preview; empty disables. Mutually exclusive with "
                    "--apex-branch (apex-tenant wins)."})
      .Key("ApexAdminEmail", &D::apex_admin_email,
           {.ini = "apex_admin_email",
            .flag = "apex-admin-email",
            .usage = "email of the first administrator of the apex tenant; required with "
                     "--apex-tenant, nobody can sign in without it"})
      .Key("ApexBranch", &D::apex_branch,
           {.ini = "apex_branch",
            .flag = "apex-branch",
            .def = "dev",
            .usage = "branch served at the apex (<base-host> itself) as the dev deployment; empty "
                     "disables"})
      .Key("TenantStorage", &D::tenant_storage,
           {.ini = "tenant_storage_root",
            .flag = "tenant-storage-root",
            .def = "/srv/tenants",
            .usage = "host directory for backup and snapshot spools; tenant blobs are systemd "
                     "state directories"})
      .Key("ReleaseRoot", &D::release_root,
           {.ini = "release_root",
            .flag = "release-root",
            .def = "/var/lib/vyr/releases",
            .usage = "host directory unpacked release trees live in, one per sha256"})
      .Key("WorkloadStateRoot", &D::workload_state_root,
           {.ini = "workload_state_root",
            .flag = "workload-state-root",
            .def = "/var/lib/vyr/workloads",
            .usage = "host directory root for per-workload state (config.ini, environment file)"})
      .Key("MetricsTargets", &D::metrics_targets,
           {.ini = "metrics_targets_path",
            .flag = "metrics-targets-path",
            .def = "/srv/vyr/observability/targets/workloads.json",
            .usage = "file the workload scrape targets are written to; empty writes none"})
      .Key("WorkloadPrefix", &D::workload_prefix,
           {.ini = "workload_prefix",
            .flag = "workload-prefix",
            .def = "vyr",
            .usage = "prefix for tenant/preview unit and directory names"})
      .Key("SystemdScope", &D::systemd_scope,
           {.ini = "systemd_scope",
            .flag = "systemd-scope",
            .def = "system",
            .usage = "systemd manager the workloads run under: system | user. system gives every "
                     "workload a dynamic user; user runs every workload as steerd's own user"})
      .Key("ProfileSignDir", &D::profile_sign_dir,
           {.ini = "profile_sign_dir",
            .flag = "profile-sign-dir",
            .usage = "host dir holding cert.pem/key.pem; bind-mounted into tenant/preview "
                     "workloads so they CMS-sign the CardDAV .mobileconfig; empty disables "
                     "signing"})
      .Key("AddressDatasetDir", &D::address_dataset_dir,
           {.ini = "address_dataset_dir",
            .flag = "address-dataset-dir",
            .usage = "host dir holding the baked address dataset (address.idx); bind-mounted "
                     "read-only into workloads so address suggestions work; empty leaves them "
                     "off"})
      .Key("Listen", &D::listen,
           {.ini = "listen",
            .flag = "addr",
            .def = "127.0.0.1:9090",
            .usage = "comma-separated listen addresses; a wildcard bind is only safe in a "
                     "container, so the host deployment names them (deployment.listen)"})
      .Key("MetricsListen", &D::metrics_listen,
           {.ini = "metrics_listen",
            .flag = "metrics-addr",
            .def = "127.0.0.1:9095",
            .usage = "comma-separated Prometheus /metrics listen addresses; deliberately NOT the "
                     "API port, which the edge routes publicly"});
}

// Fills the database section. The entries with a secret name pair a file key with an environment
// name and have no flag, since command-line arguments commonly show up in process listings.
void DeclareDatabase(conf::Declaration<File>& d) {
  using D = Database;
  // tenant_app_host holds host and port in one string, "localhost:5432" by default, and is
  // separate from the two connection strings. Changing a connection string does not change it, so
  // a database move means looking at each of them.
  d.Section("Database", &File::database, {.ini = "database"})
      .Key("ControlDSN", &D::control_dsn, {.ini = "control_dsn", .secret = "VYR_CONTROL_DB"})
      .Key("TenantAdminDSN", &D::tenant_admin_dsn,
           {.ini = "tenant_admin_dsn", .secret = "VYR_TENANT_PG_ADMIN_DSN"})
      .Key("TenantAppHost", &D::tenant_app_host,
           {.ini = "tenant_app_host", .def = "localhost:5432"})
      .Key("TenantDBSecret", &D::tenant_db_secret,
           {.ini = "tenant_db_secret", .secret = "VYR_TENANT_DB_SECRET"})
      .Key("TenantCluster", &D::tenant_cluster,
           {.ini = "tenant_cluster",
            .flag = "tenant-cluster",
            .def = "default",
            .usage = "label recorded in tenant_storage.cluster"});
}

// Fills the edge section: where the edge is managed, what it binds, how it gets certificates, and
// how long it waits. Flags share one flat namespace, unlike file keys, so most here carry an edge-
// prefix; edge-issuer and oidc-issuer could not both be called issuer.
void DeclareEdge(conf::Declaration<File>& d) {
  using E = Edge;
  d.Section("Edge", &File::edge, {.ini = "edge"})
      .Key("AdminSocket", &E::admin_socket,
           {.ini = "admin_socket",
            .flag = "edge-admin-socket",
            .def = "/srv/vyr/caddy/admin.sock",
            .usage = "Caddy admin unix socket steerd pushes routes to; empty disables edge "
                     "management"})
      .Key("StorageDir", &E::storage_dir,
           {.ini = "storage_dir",
            .flag = "edge-storage-dir",
            .def = "/srv/vyr/caddy",
            .usage = "Caddy storage root: certificates, the dev CA, and caddy.json, the last "
                     "config steerd loaded"})
      .Key("Binary", &E::binary,
           {.ini = "binary",
            .flag = "edge-binary",
            .usage = "caddy binary steerd itself runs as a transient unit; empty leaves the edge "
                     "to the host's vyr-caddy.service"})
      .Key("ControlUpstream", &E::control_upstream,
           {.ini = "control_upstream",
            .flag = "control-upstream",
            .def = "127.0.0.1:9090",
            .usage = "address the edge proxies the control and broker hosts to"})
      .Key("HTTPPort", &E::http_port,
           {.ini = "http_port",
            .flag = "edge-http-port",
            .def = "80",
            .usage = "port the edge's plain-HTTP listener binds and redirects from; an "
                     "unprivileged caddy needs one above net.ipv4.ip_unprivileged_port_start"})
      .Key("HTTPSPort", &E::https_port,
           {.ini = "https_port",
            .flag = "edge-https-port",
            .def = "443",
            .usage = "port the edge's TLS listener binds; not deployment.public_https_port, "
                     "which is what clients dial"})
      .Key("Bind", &E::bind,
           {.ini = "bind",
            .flag = "edge-bind",
            .usage = "address the edge listeners bind; empty binds every interface, which is "
                     "what a real edge wants"})
      .Key("Issuer", &E::issuer,
           {.ini = "issuer",
            .flag = "edge-issuer",
            .def = "acme",
            .usage = "certificate issuer: acme | internal. acme issues the wildcard over netcup "
                     "DNS-01; internal is Caddy's own CA, which nothing trusts"})
      .Key("ACMEEmail", &E::acme_email,
           {.ini = "acme_email",
            .flag = "acme-email",
            .usage = "ACME account and expiry-notice address (edge.issuer = acme)"})
      .Key("NetcupCustomerNumber", &E::netcup_customer_number,
           {.ini = "netcup_customer_number", .secret = "NETCUP_CUSTOMER_NUMBER"})
      .Key("NetcupAPIKey", &E::netcup_api_key,
           {.ini = "netcup_api_key", .secret = "NETCUP_API_KEY"})
      .Key("NetcupAPIPassword", &E::netcup_api_password,
           {.ini = "netcup_api_password", .secret = "NETCUP_API_PASSWORD"})
      .Key("RouteProbeInterval", &E::route_probe_interval,
           {.ini = "route_probe_interval", .def = "2m"})
      .Key("ProbeAddr", &E::probe_addr,
           {.ini = "probe_addr",
            .usage = "address the route probe dials the edge on; empty follows edge.bind and "
                     "edge.https_port"})
      .Key("HeaderTimeout", &E::header_timeout, {.ini = "header_timeout", .def = "10s"})
      .Key("BodyTimeout", &E::body_timeout, {.ini = "body_timeout", .def = "90s"})
      .Key("IdleTimeout", &E::idle_timeout, {.ini = "idle_timeout", .def = "1m"});
}

// Fills the registry and mcp sections. Neither has a flag or a default, so these settings come
// from the file or, for the secrets, the environment.
void DeclareSources(conf::Declaration<File>& d) {
  using R = Registry;
  // The member names preview_repo and preview_prefix are shorter than their file keys,
  // preview_repository and preview_tag_prefix. poll_interval declares no default, so nothing in
  // this table replaces the zero Duration the struct starts with; code that reads it has to expect
  // zero.
  d.Section("Registry", &File::registry, {.ini = "registry"})
      .Key("PollInterval", &R::poll_interval, {.ini = "poll_interval"})
      .Key("PackagesBaseURL", &R::packages_base_url, {.ini = "packages_base_url"})
      .Key("PackagesOwner", &R::packages_owner, {.ini = "packages_owner"})
      .Key("LocalDir", &R::local_dir, {.ini = "local_dir"})
      .Key("PreviewRepo", &R::preview_repo, {.ini = "preview_repository"})
      .Key("PreviewPrefix", &R::preview_prefix, {.ini = "preview_tag_prefix"})
      .Key("ForgejoAPIURL", &R::forgejo_api_url, {.ini = "forgejo_api_url"})
      .Key("ForgejoRepository", &R::forgejo_repository, {.ini = "forgejo_repository"})
      .Key("ForgejoToken", &R::forgejo_token,
           {.ini = "forgejo_token", .secret = "VYR_REGISTRY_FORGEJO_TOKEN"});
  // Both values with a secret name start empty. The image has no default either, unlike
  // deployment.tenant_image, which falls back to the stable tag.
  d.Section("MCP", &File::mcp, {.ini = "mcp"})
      .Key("Image", &MCP::image, {.ini = "image"})
      .Key("DatabasePassword", &MCP::database_password,
           {.ini = "database_password", .secret = "VYR_MCP_DATABASE_PASSWORD"})
      .Key("EncryptionKey", &MCP::encryption_key,
           {.ini = "encryption_key", .secret = "VYR_MCP_ENCRYPTION_KEY"});
}

// Fills the sections for the model providers and the model choices. Both providers use the key
// name api_key; the section keeps the two apart in the file, and the environment names differ.
void DeclareAI(conf::Declaration<File>& d) {
  // admin_key doubles as a switch: any value that is not blank makes IssuesPerTenantKeys true.
  // project_prefix is left without a default on purpose of the derived fallback, because a default
  // here would win over the environment name in OpenAIProjectPrefix.
  d.Section("OpenAI", &File::openai, {.ini = "openai"})
      .Key("APIKey", &OpenAI::api_key, {.ini = "api_key", .secret = "OPENAI_API_KEY"})
      .Key("AdminKey", &OpenAI::admin_key, {.ini = "admin_key", .secret = "OPENAI_ADMIN_KEY"})
      .Key("ProjectPrefix", &OpenAI::project_prefix, {.ini = "project_prefix"})
      .Key("BaseURL", &OpenAI::base_url, {.ini = "base_url"});
  // An empty base_url is what a silent file yields, so the endpoint to use is not decided in this
  // table.
  d.Section("Anthropic", &File::anthropic, {.ini = "anthropic"})
      .Key("APIKey", &Anthropic::api_key, {.ini = "api_key", .secret = "ANTHROPIC_API_KEY"})
      .Key("BaseURL", &Anthropic::base_url, {.ini = "base_url"});
  // Model names and effort levels are plain text with no list of allowed words here. The import
  // and template pairs each have their own effort key, while model and agent_model have none.
  d.Section("AI", &File::ai, {.ini = "ai"})
      .Key("Model", &AI::model, {.ini = "model"})
      .Key("AgentModel", &AI::agent_model, {.ini = "agent_model"})
      .Key("ImportModel", &AI::import_model, {.ini = "import_model"})
      .Key("ImportEffort", &AI::import_effort, {.ini = "import_effort"})
      .Key("TemplateModel", &AI::template_model, {.ini = "template_model"})
      .Key("TemplateEffort", &AI::template_effort, {.ini = "template_effort"});
}

// Fills the sections for operator sign-in and for the broker. auth.issuer, broker.issuer and
// edge.issuer are three independent settings that share a key name, and the edge one holds a kind
// of issuer rather than an address.
void DeclareSignIn(conf::Declaration<File>& d) {
  using A = Auth;
  // Operator sign-in defaults to OpenID Connect: a file that says nothing
  // about it must not let every request act as an administrator.
  d.Section("Auth", &File::auth, {.ini = "auth"})
      .Key(
          "Mode", &A::mode,
          {.ini = "mode", .flag = "auth", .def = "oidc", .usage = "operator auth mode: off | oidc"})
      .Key("Issuer", &A::issuer,
           {.ini = "issuer",
            .flag = "oidc-issuer",
            .def = kOperatorForge,
            .usage = "OIDC issuer base URL (auth=oidc); any Forgejo instance, discovered at "
                     "/.well-known/openid-configuration"})
      .Key("ClientID", &A::client_id,
           {.ini = "client_id", .flag = "oidc-client-id", .usage = "OIDC client id (auth=oidc)"})
      .Key("ClientSecret", &A::client_secret,
           {.ini = "client_secret", .secret = "STEERD_OIDC_SECRET"})
      .Key("RedirectURL", &A::redirect_url,
           {.ini = "redirect_url",
            .flag = "oidc-redirect-url",
            .usage = "OIDC callback URL, e.g. https://<control-host>/v1/auth/callback (auth=oidc)"})
      .Key("Scopes", &A::scopes,
           {.ini = "scopes",
            .flag = "oidc-scopes",
            .def = "openid profile email groups",
            .usage = "space-separated OIDC scopes (auth=oidc)"})
      .Key("OperatorAllow", &A::operator_allow,
           {.ini = "operator_allow",
            .flag = "operator-allow",
            .usage = "comma-separated forge handles allowed as operators (auth=oidc)"})
      .Key("GrafanaClientID", &A::grafana_client_id, {.ini = "grafana_client_id"})
      .Key("GrafanaClientSecret", &A::grafana_client_secret,
           {.ini = "grafana_client_secret", .secret = "GRAFANA_OAUTH_CLIENT_SECRET"})
      .Key("GrafanaRootURL", &A::grafana_root_url, {.ini = "grafana_root_url"})
      .Key("SessionSecret", &A::session_secret,
           {.ini = "session_secret", .secret = "STEERD_SESSION_SECRET"});
  using B = Broker;
  // The broker's issuer has no default and does not follow auth.issuer. key_path points into
  // /srv/vyr/control by default, the directory that nodes.key_path and backup.secrets_dir also
  // use; each is a separate literal, so relocating that directory means setting all three.
  d.Section("Broker", &File::broker, {.ini = "broker"})
      .Key("Issuer", &B::issuer, {.ini = "issuer"})
      .Key("KeyPath", &B::key_path, {.ini = "key_path", .def = "/srv/vyr/control/broker_key.pem"})
      .Key("MicrosoftID", &B::microsoft_id, {.ini = "microsoft_client_id"})
      .Key("MicrosoftSecret", &B::microsoft_secret,
           {.ini = "microsoft_client_secret", .secret = "VYR_MS_CLIENT_SECRET"})
      .Key("GoogleID", &B::google_id, {.ini = "google_client_id"})
      .Key("GoogleSecret", &B::google_secret,
           {.ini = "google_client_secret", .secret = "VYR_GOOGLE_CLIENT_SECRET"});
}

// Fills the sections for background work and its limits. Nearly all of it is set in the file
// alone; nodes.key_path is the one entry here with a flag.
void DeclareOperations(conf::Declaration<File>& d) {
  using R = Reconcile;
  // seed_previews is the only optional boolean in the table that defaults to true. Code that falls
  // back with value_or(false), as the helpers for the other switches do, would disagree with this
  // default on a record that never received it.
  d.Section("Reconcile", &File::reconcile, {.ini = "reconcile"})
      .Key("Interval", &R::interval, {.ini = "interval", .def = "30s"})
      .Key("PreviewRetirementGrace", &R::preview_retirement_grace,
           {.ini = "preview_retirement_grace", .def = "24h"})
      .Key("RolloutActiveTenants", &R::rollout_active_tenants,
           {.ini = "rollout_active_tenants", .def = "false"})
      .Key("SeedPreviews", &R::seed_previews, {.ini = "seed_previews", .def = "true"})
      .Key("SeedScale", &R::seed_scale, {.ini = "seed_scale", .def = "medium"});
  using N = Nodes;
  // The default "false" and the value_or(false) in NodesEnabled agree, so managed hosts stay off
  // until the file turns them on. The two intervals are independent: with the defaults, twelve
  // periods of 5m fit into one apply_interval of 1h.
  d.Section("Nodes", &File::nodes, {.ini = "nodes"})
      .Key("Enabled", &N::enabled, {.ini = "enabled", .def = "false"})
      .Key("KeyPath", &N::key_path,
           {.ini = "key_path",
            .flag = "nodes-key-path",
            .def = "/srv/vyr/control/node_key",
            .usage = "ed25519 private key steerd uses to reach managed hosts; the host bootstrap "
                     "creates it, steerd never does"})
      .Key("Interval", &N::interval, {.ini = "interval", .def = "5m"})
      .Key("ApplyInterval", &N::apply_interval, {.ini = "apply_interval", .def = "1h"});
  using F = Feedback;
  // enabled is a plain bool without a declared default, so it keeps the struct's false. A file
  // that omits it and one that says "no" give the same record, unlike the optional switches, which
  // can tell the two apart. The token has its own environment name and is not shared with the
  // registry's.
  d.Section("Feedback", &File::feedback, {.ini = "feedback"})
      .Key("Enabled", &F::enabled, {.ini = "enabled"})
      .Key("ForgejoAPIURL", &F::forgejo_api_url, {.ini = "forgejo_api_url"})
      .Key("ForgejoRepository", &F::forgejo_repository, {.ini = "forgejo_repository"})
      .Key("ForgejoToken", &F::forgejo_token,
           {.ini = "forgejo_token", .secret = "VYR_FEEDBACK_FORGEJO_TOKEN"});
  // Neither the address nor the token has a default, so a silent configuration names no webhook.
  d.Section("Observability", &File::observability, {.ini = "observability"})
      .Key("AlertWebhookURL", &Observability::alert_webhook_url, {.ini = "alert_webhook_url"})
      .Key("AlertWebhookToken", &Observability::alert_webhook_token,
           {.ini = "alert_webhook_token", .secret = "VYR_ALERT_WEBHOOK_TOKEN"});
  // repository has no default because its presence is the switch: BackupsEnabled is true as soon
  // as it is not blank. Giving it a default would turn backups on everywhere. drill_hour is a
  // whole number, so the file must say "4"; "4h" or "04:00" is refused by the parser.
  d.Section("Backup", &File::backup, {.ini = "backup"})
      .Key("Repository", &Backup::repository, {.ini = "repository"})
      .Key("Password", &Backup::password, {.ini = "password", .secret = "VYR_BACKUP_PASSWORD"})
      .Key("SecretsDir", &Backup::secrets_dir, {.ini = "secrets_dir", .def = "/srv/vyr/control"})
      .Key("DrillHour", &Backup::drill_hour, {.ini = "drill_hour", .def = "4"});
  // max_per_tenant defaults to "0", which is also the struct's starting value, so an omitted key
  // and an explicit 0 cannot be told apart later. max_total is a separate limit with its own
  // default of 20.
  d.Section("Snapshot", &File::snapshot, {.ini = "snapshot"})
      .Key("TTL", &Snapshot::ttl, {.ini = "ttl", .def = "24h"})
      .Key("MaxPerTenant", &Snapshot::max_per_tenant, {.ini = "max_per_tenant", .def = "0"})
      .Key("MaxTotal", &Snapshot::max_total, {.ini = "max_total", .def = "20"});
}

// Builds the complete declaration by passing one object through the helpers by reference. A field
// added to the record also needs an entry in one of them, or neither the file nor a flag has a
// name for it.
conf::Declaration<File> Declare() {
  conf::Declaration<File> d("File");
  DeclareDeployment(d);
  DeclareDatabase(d);
  DeclareEdge(d);
  DeclareSources(d);
  DeclareAI(d);
  DeclareSignIn(d);
  DeclareOperations(d);
  // The star stands for the entry's name: VYR_BACKUP_ENV_REGION=eu becomes REGION in the map, and
  // BackupEnvList returns "REGION=eu". VYR_BACKUP_PASSWORD does not match the pattern, so the
  // backup password stays out of this map.
  d.Map("BackupEnv", &File::backup_env, {.secret = "VYR_BACKUP_ENV_*"});
  // Like the backup map, this one declares no INI key and is filled from the environment.
  d.Map("WorkloadEnv", &File::workload_env, {.secret = "VYR_WORKLOAD_*"});
  // Keys here are free-form and come from the file. WorkloadConfigList returns them as the pairs
  // RenderINI accepts, where log.level ends up as level under [log] and a key without a dot goes
  // to [server].
  d.Map("WorkloadConfig", &File::workload_config, {.ini = "workload_config"});
  return d;
}

}  // namespace

const conf::Declaration<File>& FileDeclaration() {
  // A local static is built once, on the first call, and the language makes that safe when several
  // threads arrive together. The returned reference stays valid until the program's static objects
  // are destroyed.
  static const conf::Declaration<File> decl = Declare();
  return decl;
}

// Registers against the same declaration that loading uses, so a flag and its file key lead to the
// same field.
conf::Binder<File> Bind(conf::FlagSet& fs) { return conf::Bind(FileDeclaration(), fs); }

// Loads the record with the validation step switched off. The result may break rules that
// File::Validate checks, so a caller that relies on them has to run it first; a failure to load
// still comes back as an error.
Result<File> LoadUnvalidated(const std::string& path) {
  return conf::LoadWith(FileDeclaration(), path, conf::Options{.skip_validate = true});
}

}  // namespace steerd::config
