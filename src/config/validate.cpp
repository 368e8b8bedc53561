/*
 * Checks a filled-in File against the configuration rules and returns the first failure as a
 * message for the operator. File::Validate runs five groups of rules in a fixed order and stops at
 * the first group that fails, so a later group can lean on what an earlier one has established.
 * The groups only read the File and share no state beyond it; small helpers decide whether a value
 * counts as given and word the errors. Nothing is filled in here, so defaults, secrets and flag
 * values must already be in place when Validate is called.
 */
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "conf/binder.h"
#include "config/file.h"
#include "config/workload_names.h"
#include "core/host_port.h"
#include "core/quote.h"
#include "core/text.h"
#include "crypto/encoding.h"

namespace steerd::config {
namespace {

// A value of nothing but white space counts as not given, so a setting left as a few spaces is
// reported as missing. Rules that call empty() directly are stricter: there a single space counts
// as a value.
bool Blank(std::string_view v) { return TrimSpace(v).empty(); }
bool Set(std::string_view v) { return !Blank(v); }

// A blank value is not absolute either, so the rules for optional paths test Set first; without
// that, leaving the path out would be an error.
bool Absolute(std::string_view v) { return TrimSpace(v).starts_with('/'); }

// The separator goes in only once something has been written, so "a" and "b" give "a, b" and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The display names whose value is blank, in byte order.
std::vector<std::string> MissingFrom(const std::map<std::string, std::string_view>& values) {
  std::vector<std::string> out;
  // Collects every blank name instead of stopping at the first, so the operator can fix the whole
  // group in one go. The values are views into the File, which must outlive the call.
  for (const auto& [name, value] : values) {
    if (Blank(value)) out.push_back(name);
  }
  return out;  // std::map iterates in byte order already
}

// Expects at least one name, which the callers ensure by testing the list first. One name reads
// "auth.issuer is required when auth.mode is oidc"; two or more are joined by commas and take
// "are".
Status RequiredError(const std::vector<std::string>& names, std::string_view tail) {
  return Fail(
      fmt::format("{} {} required {}", Join(names), names.size() == 1 ? "is" : "are", tail));
}

// Checks each address of a listen setting and fails on the first bad one; name only serves the
// message. A value that SplitListen turns into no addresses passes, so a listener can be left
// unset.
Status ValidateListen(std::string_view name, std::string_view value) {
  for (const std::string& addr : SplitListen(value)) {
    auto hp = SplitHostPort(addr);
    if (!hp) {
      return Fail(
          fmt::format("{}: {} is not host:port: {}", name, Quote(addr), hp.error().Message()));
    }
    const auto& [host, port] = *hp;
    if (Blank(port)) return Fail(fmt::format("{}: {} has no port", name, Quote(addr)));
    std::string_view h = TrimSpace(host);
    if (h.empty() || h == "::" || h == "0.0.0.0") {
      return Fail(fmt::format(
          "{}: {} binds every interface, which publishes the control plane on this host's public "
          "address; name the addresses instead, e.g. 127.0.0.1:{},172.17.0.1:{}",
          name, Quote(addr), port, port));
    }
  }
  return {};
}

// The emptiness test must come first because s[0] is read right after it. Plain range comparisons
// keep the rule to ASCII whatever the locale: "log_level" passes, while "Log", "2fa" and "_x" do
// not.
bool ValidININame(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool ValidWorkloadConfigKey(std::string_view key) {
  // Splits at the first dot only. A second dot lands in the right-hand part, where ValidININame
  // refuses it: "voice.language" passes, "a.b.c" fails on "b.c", and ".x" or "x." fails on its
  // empty half.
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return false;
  return ValidININame(key.substr(0, dot)) && ValidININame(key.substr(dot + 1));
}

// Exactly one of the pair given.
bool HalfPair(std::string_view a, std::string_view b) { return a.empty() != b.empty(); }

// Rules 1 to 11: what must be there and the values that must be one of a few.
Status ValidateBasics(const File& f) {
  const auto& dep = f.deployment;
  // Plain settings and secrets are checked in two separate lists, because the operator sets them
  // in different places and the message has to say which one to edit.
  if (auto missing = MissingFrom({{"deployment.base_host", dep.base_host},
                                  {"deployment.control_host", dep.control_host},
                                  {"deployment.tenant_image", dep.tenant_image},
                                  {"database.tenant_app_host", f.database.tenant_app_host},
                                  {"mcp.image", f.mcp.image}});
      !missing.empty()) {
    return Fail("missing required configuration: " + Join(missing));
  }
  if (auto missing = MissingFrom({{"VYR_CONTROL_DB", f.database.control_dsn},
                                  {"VYR_TENANT_PG_ADMIN_DSN", f.database.tenant_admin_dsn},
                                  {"VYR_TENANT_DB_SECRET", f.database.tenant_db_secret},
                                  {"VYR_MCP_DATABASE_PASSWORD", f.mcp.database_password},
                                  {"VYR_MCP_ENCRYPTION_KEY", f.mcp.encryption_key}});
      !missing.empty()) {
    return Fail("missing required secrets in the environment file: " + Join(missing));
  }
  // Trimmed before comparing, so that a stray space or newline around the placeholder does not let
  // it through as a real secret.
  if (TrimSpace(f.database.tenant_db_secret) == "sample-pg-seed-value") {
    return Fail(
        "VYR_TENANT_DB_SECRET is still the placeholder ops/dev/seed.sh used to fall back to; it "
        "derives every tenant's database password and access-token signing key, so it must be a "
        "real secret (openssl rand -hex 32)");
  }
  const std::pair<const char*, const std::string*> sources[] = {
      {"registry.packages_base_url", &f.registry.packages_base_url},
      {"registry.packages_owner", &f.registry.packages_owner}};
  // Both package settings are held against local_dir in turn. With the directory set, both must be
  // blank; without it, both must be given. A directory plus only packages_owner therefore fails on
  // the second pass, and the message names that setting.
  for (const auto& [name, value] : sources) {
    if (Set(f.registry.local_dir) && Set(*value)) {
      return Fail(fmt::format(
          "registry.local_dir and {} are mutually exclusive: releases come either from the "
          "directory or from the package registry, and with both set nothing says which one a "
          "version was taken from",
          name));
    }
    if (Blank(f.registry.local_dir) && Blank(*value))
      return Fail(fmt::format("{} is required", name));
  }
  if (Set(dep.apex_tenant) && Blank(dep.apex_admin_email)) {
    return Fail(
        "deployment.apex_admin_email is required with deployment.apex_tenant: it names the first "
        "administrator of that tenant");
  }
  // Only the two exact words: an empty mode given on the command line must
  // not quietly mean anything.
  if (f.auth.mode != "off" && f.auth.mode != "oidc") return Fail("auth.mode must be off or oidc");
  // Unlike auth.mode, an empty issuer is accepted here, so only a value that was actually given
  // has to be one of the two words.
  if (!f.edge.issuer.empty() && f.edge.issuer != "acme" && f.edge.issuer != "internal") {
    return Fail("edge.issuer must be acme or internal");
  }
  for (const auto& [name, value] : {std::pair{"edge.admin_socket", &f.edge.admin_socket},
                                    std::pair{"edge.storage_dir", &f.edge.storage_dir}}) {
    if (Set(*value) && !Absolute(*value))
      return Fail(fmt::format("{} must be an absolute path", name));
  }
  // An empty scope counts as the system scope, so user_scope is true only for the exact word. The
  // rules on the prefix and the edge binary below depend on this.
  const bool user_scope = dep.systemd_scope == "user";
  if (!dep.systemd_scope.empty() && dep.systemd_scope != "system" && !user_scope) {
    return Fail("deployment.systemd_scope must be system or user");
  }
  // Under the user scope any prefix passes here. Under the system scope an empty prefix is let
  // through along with the one fixed name.
  if (!user_scope && !dep.workload_prefix.empty() && dep.workload_prefix != "vyr") {
    return Fail(
        "deployment.workload_prefix must be vyr under the system scope: the root-installed unit "
        "templates are named vyr-*");
  }
  if (Set(f.edge.binary) && !user_scope) {
    return Fail(
        "edge.binary needs deployment.systemd_scope = user: steerd runs the caddy binary as a "
        "transient user unit, and the host's vyr-caddy.service owns the system-scope edge");
  }
  return {};
}

// Rules 12 to 21: credentials of the services steerd talks to.
Status ValidateCredentials(const File& f) {
  const auto& a = f.auth;
  // With any other mode these settings are not looked at, so a half-filled OIDC section does no
  // harm while auth is off. ValidateBasics has already limited the mode to two words.
  if (a.mode == "oidc") {
    // Byte order puts upper case first, so the two STEERD_ secrets are listed ahead of the auth.
    // keys when several are missing.
    if (auto missing = MissingFrom({{"auth.issuer", a.issuer},
                                    {"auth.client_id", a.client_id},
                                    {"STEERD_OIDC_SECRET", a.client_secret},
                                    {"auth.redirect_url", a.redirect_url},
                                    {"auth.operator_allow", a.operator_allow},
                                    {"STEERD_SESSION_SECRET", a.session_secret}});
        !missing.empty()) {
      return RequiredError(missing, "when auth.mode is oidc");
    }
  }
  if (HalfPair(a.grafana_client_id, a.grafana_client_secret)) {
    return Fail(
        "auth.grafana_client_id and GRAFANA_OAUTH_CLIENT_SECRET must be configured together");
  }
  // Applies whatever auth.mode is, so Grafana OAuth needs the operator list even when mode is off
  // and the block above was skipped.
  if (!a.grafana_client_id.empty() && Blank(a.operator_allow)) {
    return Fail("auth.operator_allow is required with Grafana OAuth");
  }
  const auto& obs = f.observability;
  if (Blank(obs.alert_webhook_url) && Set(obs.alert_webhook_token)) {
    return Fail(
        "VYR_ALERT_WEBHOOK_TOKEN is set without observability.alert_webhook_url; there is nowhere "
        "to send an alert");
  }
  if (Set(obs.alert_webhook_url)) {
    // Only the scheme is looked at; the rest of the URL is not parsed here.
    auto url = TrimSpace(obs.alert_webhook_url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return Fail("observability.alert_webhook_url must be an http:// or https:// URL");
    }
  }
  if (Set(f.openai.admin_key) && Set(f.openai.api_key)) {
    return Fail(
        "OPENAI_ADMIN_KEY and OPENAI_API_KEY are mutually exclusive: the admin key issues a "
        "credential per tenant, the api key hands every tenant the same one");
  }
  if (Set(f.openai.project_prefix) && Blank(f.openai.admin_key)) {
    return Fail(
        "openai.project_prefix names the projects steerd creates and does nothing without "
        "OPENAI_ADMIN_KEY");
  }
  if (!f.registry.preview_repo.empty() && f.registry.preview_prefix.empty()) {
    return Fail("registry.preview_tag_prefix is required with preview_repository");
  }
  if (f.feedback.enabled) {
    if (auto missing = MissingFrom({{"feedback.forgejo_api_url", f.feedback.forgejo_api_url},
                                    {"feedback.forgejo_repository", f.feedback.forgejo_repository},
                                    {"VYR_FEEDBACK_FORGEJO_TOKEN", f.feedback.forgejo_token}});
        !missing.empty()) {
      return RequiredError(missing, "when feedback.enabled is true");
    }
  }
  // The length is measured after decoding. Key material of 32 bytes is 44 characters in padded
  // base64, whereas a 32-character base64 text decodes to just 24 bytes and is refused. Trimming
  // first keeps a trailing newline from spoiling the decode.
  auto key = crypto::Base64Decode(TrimSpace(f.mcp.encryption_key));
  if (!key || key->size() != 32) {
    return Fail("VYR_MCP_ENCRYPTION_KEY must be base64-encoded 32-byte key material");
  }
  return {};
}

// Rules 22 to 30: listeners, backups, snapshots and key files.
Status ValidateHost(const File& f) {
  if (auto st = ValidateListen("deployment.listen", f.deployment.listen); !st) return st;
  if (auto st = ValidateListen("deployment.metrics_listen", f.deployment.metrics_listen); !st) {
    return st;
  }
  if (f.BackupsEnabled() && Blank(f.backup.password)) {
    return Fail("VYR_BACKUP_PASSWORD is required when backup.repository is set");
  }
  // The map holds the name without its VYR_BACKUP_ENV_ prefix; the message puts the prefix back so
  // that the operator sees the variable as it was written.
  for (const auto& [name, value] : f.backup_env) {
    if (!conf::ValidEnvName(name)) {
      return Fail(fmt::format(
          "VYR_BACKUP_ENV_{} is not a valid environment variable name (use A-Z, 0-9 and _, not "
          "starting with a digit)",
          name));
    }
  }
  if (Set(f.backup.secrets_dir) && !Absolute(f.backup.secrets_dir)) {
    return Fail("backup.secrets_dir must be an absolute path");
  }
  if (f.backup.drill_hour < 0 || f.backup.drill_hour > 23) {
    return Fail("backup.drill_hour must be between 0 and 23");
  }
  // Zero is refused for the lifetime, while the two limits below may be zero and only fail when
  // negative.
  if (f.snapshot.ttl <= Duration::zero()) return Fail("snapshot.ttl must be positive");
  if (f.snapshot.max_per_tenant < 0 || f.snapshot.max_total < 0) {
    return Fail("snapshot.max_per_tenant and snapshot.max_total must not be negative");
  }
  if (Set(f.nodes.key_path) && !Absolute(f.nodes.key_path)) {
    return Fail("nodes.key_path must be an absolute path");
  }
  if (Set(f.broker.key_path) && !Absolute(f.broker.key_path)) {
    return Fail("broker.key_path must be an absolute path");
  }
  return {};
}

// Rules 31 to 33: what tenant workloads receive and the broker's providers.
Status ValidateWorkloads(const File& f) {
  for (const auto& [name, value] : f.workload_env) {
    if (!conf::ValidEnvName(name)) {
      return Fail(fmt::format(
          "VYR_WORKLOAD_{} is not a valid environment variable name (use A-Z, 0-9 and _, not "
          "starting with a digit)",
          name));
    }
    // An empty reason means the name is free to use. The table knows exact names only, so the
    // VYR_AUTH_ family needs the prefix test that follows.
    if (auto reason = RetiredWorkloadEnv(name); !reason.empty()) {
      return Fail(fmt::format("VYR_WORKLOAD_{} is reserved: {}", name, reason));
    }
    if (name.starts_with("VYR_AUTH_")) {
      return Fail(fmt::format(
          "VYR_WORKLOAD_{} is reserved: now an [auth_broker] key steerd composes per tenant",
          name));
    }
  }
  for (const auto& [key, value] : f.workload_config) {
    // The shape is checked before the reserved table is searched, so that lookup only ever sees
    // lower-case section.key names, the form its entries are written in.
    if (!ValidWorkloadConfigKey(key)) {
      return Fail(fmt::format(
          "workload_config: {} is not a section.key pair (write it as e.g. voice.language)",
          Quote(key)));
    }
    if (auto reason = ReservedWorkloadConfig(key); !reason.empty()) {
      return Fail(fmt::format("workload_config: {} is reserved: {}", key, reason));
    }
    if (value.find_first_of("`\n") != std::string::npos) {
      return Fail(fmt::format(
          "workload_config: {} carries a backtick or a newline, which the generated workload "
          "config.ini cannot quote",
          key));
    }
    // Refuses the section as a whole, so a new key in it needs no entry in the reserved table.
    if (key.starts_with("auth_broker.")) {
      return Fail(fmt::format(
          "workload_config: {} is reserved: steerd composes the whole [auth_broker] section per "
          "tenant from its tenant_auth record",
          key));
    }
  }
  const auto& b = f.broker;
  // Both empty means the provider is not used and passes. HalfPair tests for empty, not blank, so
  // a secret made of spaces counts as given.
  if (HalfPair(b.google_id, b.google_secret)) {
    return Fail(
        "broker google (VYR_GOOGLE_CLIENT_SECRET) client id and secret must be configured "
        "together");
  }
  if (HalfPair(b.microsoft_id, b.microsoft_secret)) {
    return Fail(
        "broker microsoft (VYR_MS_CLIENT_SECRET) client id and secret must be configured together");
  }
  return {};
}

// Rule 34: the edge's bounds on its clients. Zero would leave a stalled
// client to the edge for ever, and a fraction of a second cuts off real ones.
Status ValidateEdgeTimeouts(const File& f) {
  const auto& e = f.edge;
  for (const auto& [name, value] : {std::pair{"edge.header_timeout", e.header_timeout},
                                    std::pair{"edge.body_timeout", e.body_timeout},
                                    std::pair{"edge.idle_timeout", e.idle_timeout}}) {
    // The bound is inclusive: 1s passes and 999ms does not. Zero and negative durations fail here
    // as well.
    if (value < std::chrono::seconds(1)) {
      return Fail(fmt::format(
          "{} must be at least 1s (it is {}): the edge closes a client that stalls longer", name,
          FormatDuration(value)));
    }
  }
  // Equal values pass. A header timeout of 10s with a body timeout of 5s fails, since the whole
  // request would run out before its header had to be complete.
  if (e.body_timeout < e.header_timeout) {
    return Fail(fmt::format(
        "edge.body_timeout ({}) must be at least edge.header_timeout ({}): it bounds a whole "
        "request, its header included",
        FormatDuration(e.body_timeout), FormatDuration(e.header_timeout)));
  }
  return {};
}

}  // namespace

Status File::Validate() const {
  // The braced list is deduced as one type of function pointer, so a new group must have the same
  // signature: a const File& in, a Status out. ValidateBasics stays first because the credential
  // rules take a known auth.mode for granted.
  for (auto rules : {ValidateBasics, ValidateCredentials, ValidateHost, ValidateWorkloads,
                     ValidateEdgeTimeouts}) {
    if (auto st = rules(*this); !st) return st;
  }
  return {};
}

}  // namespace steerd::config
