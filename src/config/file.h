#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conf/declaration.h"
#include "core/duration.h"
#include "core/error.h"

namespace steerd::config {

// The configuration record: one INI file, secrets and two variable maps from
// the environment. Members carry no initialisers of their own: the defaults
// live in the declaration (keys.cpp), so a value-initialised record is the
// binder's empty record.

struct Deployment {
  std::string environment;
  std::optional<bool> allow_destructive;
  std::string base_host;
  std::string control_host;
  std::string public_https_port;
  std::string tenant_image;
  std::string apex_tenant;
  std::string apex_admin_email;
  std::string apex_branch;
  std::string tenant_storage;
  std::string release_root;
  std::string workload_state_root;
  std::string metrics_targets;
  std::string workload_prefix;
  std::string systemd_scope;
  std::string profile_sign_dir;
  std::string address_dataset_dir;
  std::string listen;
  std::string metrics_listen;
};

struct Database {
  std::string control_dsn;  // secret; log it only through RedactDSN
  std::string tenant_admin_dsn;
  std::string tenant_app_host;
  std::string tenant_db_secret;
  std::string tenant_cluster;
};

struct Edge {
  std::string admin_socket;
  std::string storage_dir;
  std::string binary;
  std::string control_upstream;
  int64_t http_port = 0;
  int64_t https_port = 0;
  std::string bind;
  std::string issuer;
  std::string acme_email;
  std::string netcup_customer_number;
  std::string netcup_api_key;
  std::string netcup_api_password;
  Duration route_probe_interval{};
  std::string probe_addr;
  Duration header_timeout{};
  Duration body_timeout{};
  Duration idle_timeout{};

  // Whether the edge's certificates come from its own, untrusted CA.
  bool InternalIssuer() const;
};

struct Registry {
  Duration poll_interval{};
  std::string packages_base_url;
  std::string packages_owner;
  std::string local_dir;
  std::string preview_repo;
  std::string preview_prefix;
  std::string forgejo_api_url;
  std::string forgejo_repository;
  std::string forgejo_token;
};

struct MCP {
  std::string image;
  std::string database_password;
  std::string encryption_key;
};

struct OpenAI {
  std::string api_key;
  std::string admin_key;
  std::string project_prefix;
  std::string base_url;
};

struct Anthropic {
  std::string api_key;
  std::string base_url;
};

struct AI {
  std::string model;
  std::string agent_model;
  std::string import_model;
  std::string import_effort;
  std::string template_model;
  std::string template_effort;
};

struct Auth {
  std::string mode;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::string scopes;
  std::string operator_allow;
  std::string grafana_client_id;
  std::string grafana_client_secret;
  std::string grafana_root_url;
  std::string session_secret;
};

struct Broker {
  std::string issuer;
  std::string key_path;
  std::string microsoft_id;
  std::string microsoft_secret;
  std::string google_id;
  std::string google_secret;
};

struct Reconcile {
  Duration interval{};
  Duration preview_retirement_grace{};
  std::optional<bool> rollout_active_tenants;
  std::optional<bool> seed_previews;
  std::string seed_scale;
};

struct Nodes {
  std::optional<bool> enabled;
  std::string key_path;
  Duration interval{};
  Duration apply_interval{};
};

struct Feedback {
  bool enabled = false;
  std::string forgejo_api_url;
  std::string forgejo_repository;
  std::string forgejo_token;
};

struct Observability {
  std::string alert_webhook_url;
  std::string alert_webhook_token;
};

struct Backup {
  std::string repository;
  std::string password;
  std::string secrets_dir;
  int64_t drill_hour = 0;
};

struct Snapshot {
  Duration ttl{};
  int64_t max_per_tenant = 0;
  int64_t max_total = 0;
};

struct File {
  Deployment deployment;
  Database database;
  Edge edge;
  Registry registry;
  MCP mcp;
  OpenAI openai;
  Anthropic anthropic;
  AI ai;
  Auth auth;
  Broker broker;
  Reconcile reconcile;
  Nodes nodes;
  Feedback feedback;
  Observability observability;
  Backup backup;
  Snapshot snapshot;
  conf::TextMap backup_env;       // VYR_BACKUP_ENV_<NAME>
  conf::TextMap workload_env;     // VYR_WORKLOAD_<NAME>
  conf::TextMap workload_config;  // [workload_config] section.key = value

  // The first rule the record breaks, or nothing (validate.cpp).
  Status Validate() const;

  bool IssuesPerTenantKeys() const;
  std::string OpenAIProjectPrefix() const;
  bool BackupsEnabled() const;
  bool FeedbackEnabled() const;
  bool DestructiveAllowed() const;
  bool NodesEnabled() const;
  // "NAME=value" entries sorted by name, values untouched.
  std::vector<std::string> BackupEnvList() const;
  std::vector<std::string> WorkloadEnvList() const;
  // Key and value pairs sorted by key, values untouched.
  std::vector<std::pair<std::string, std::string>> WorkloadConfigList() const;
};

// The addresses of a comma-separated list, trimmed, empty pieces dropped.
std::vector<std::string> SplitListen(std::string_view text);

// A connection string fit for a log line: host, port and database name of a
// URL, never user, password or parameters; "[unparseable dsn]" otherwise.
std::string RedactDSN(std::string_view dsn);

}  // namespace steerd::config
