/*
 * Holds the names that operators may not set for tenant workloads, each with the reason shown when
 * one is refused. One table covers environment variables and the other covers section.key
 * settings; both are searched by the same exact-match lookup, which returns an empty view for a
 * name it does not hold. The tables are compile-time constants made of string literals, so a
 * returned reason stays valid for the life of the program and lookups change no state.
 */
#include "config/workload_names.h"

#include <utility>

namespace steerd::config {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Names are stored without the VYR_WORKLOAD_ prefix. A reason must read well after "is reserved:
// ", where File::Validate places it. Where a reason sends the operator to [workload_config], that
// key must stay out of the table below: VYR_VOICE_LANGUAGE points to voice.language, and reserving
// that key too would leave no way to set it.
constexpr Entry kRetiredWorkloadEnv[] = {
    {"VYR_DB", "set by steerd itself from the tenant's provisioned database"},
    {"OPENAI_API_KEY", "set by steerd itself from [openai].api_key/admin_key"},
    {"ANTHROPIC_API_KEY", "set by steerd itself from [anthropic].api_key"},
    {"VYR_BLOB_DIR", "now storage.blob_dir, which steerd sets itself"},
    {"VYR_PUBLIC_HOST", "now server.public_host, derived from the tenant's host"},
    {"VYR_MCP_URL", "now services.mcp_url, derived from [mcp]"},
    {"VYR_ADDRESS_DB",
     "now storage.address_db, derived from the configured address dataset directory"},
    {"VYR_PROFILE_SIGN_CERT", "now profile_sign.cert, derived from [deployment].profile_sign_dir"},
    {"VYR_PROFILE_SIGN_KEY", "now profile_sign.key, derived from [deployment].profile_sign_dir"},
    {"VYR_PROFILE_SIGN_CHAIN",
     "now profile_sign.chain, derived from [deployment].profile_sign_dir"},
    {"OPENAI_MODEL", "now ai.model, set via [ai].model"},
    {"OPENAI_AGENT_MODEL", "now ai.agent_model, set via [ai].agent_model"},
    {"VYR_OPENAI_BASE_URL", "now ai.openai_base_url, set via [openai].base_url"},
    {"VYR_METRICS_LISTEN", "steerd allocates the workload's metrics port itself"},
    {"VYR_LOG_LEVEL",
     "now workload configuration; put it in [workload_config] as server.log_level"},
    {"VYR_VOICE_LANGUAGE",
     "now workload configuration; put it in [workload_config] as voice.language"},
    {"VYR_VOICE_AUDIO_DIR",
     "now workload configuration; put it in [workload_config] as voice.audio_dir"},
    {"VYR_MAIL_MODE", "now workload configuration; put it in [workload_config] as mail.mode"},
    {"VYR_ORGCONFIG_CACHE",
     "now workload configuration; put it in [workload_config] as org.config_cache"},
    {"VYR_HOLIDAY_BASE_URL",
     "now workload configuration; put it in [workload_config] as services.holiday_base_url"},
};

// Keys are lower case with one dot, the only shape File::Validate lets through to this lookup.
// Some reasons name a VYR_WORKLOAD_ variable as the way in, such as VYR_WORKLOAD_VYR_SANDBOX; the
// part after the prefix must not appear in the retired table, or that way would be refused as
// well.
constexpr Entry kReservedWorkloadConfig[] = {
    {"server.listen", "steerd allocates the workload port"},
    {"server.metrics_listen", "steerd allocates the workload's metrics port"},
    {"server.auth", "derived per tenant from its tenant_auth record"},
    {"server.read_only", "set by steerd on snapshot instances only"},
    {"server.read_only_reason", "set by steerd while an import trial freezes the tenant"},
    {"server.copy", "set by steerd on snapshot instances only"},
    {"server.public_host", "derived per tenant from its host"},
    {"database.dsn", "a secret; it reaches the workload as VYR_DB"},
    {"security.secret_key", "a secret; it reaches the workload as VYR_SECRET_KEY"},
    {"security.sandbox",
     "steerd requires the render sandbox on every workload; VYR_WORKLOAD_VYR_SANDBOX is the "
     "debugging escape hatch"},
    {"storage.blob_dir", "steerd fixes the blob mount point"},
    {"storage.address_db", "derived from the configured address dataset directory"},
    {"services.mcp_url", "derived from [mcp]"},
    {"services.feedback_url", "derived from [feedback]"},
    {"services.control_url", "derived from [deployment].control_host"},
    {"ai.openai_api_key", "a secret; it reaches the workload as OPENAI_API_KEY"},
    {"ai.anthropic_api_key", "a secret; it reaches the workload as ANTHROPIC_API_KEY"},
    {"mail_oauth.redirect_url", "steerd points it at the broker's mail forwarder"},
    {"mail_oauth.google_client_secret",
     "a secret; it reaches the workload as VYR_MAIL_GOOGLE_CLIENT_SECRET (set "
     "VYR_WORKLOAD_VYR_MAIL_GOOGLE_CLIENT_SECRET)"},
    {"mail_oauth.microsoft_client_secret",
     "a secret; it reaches the workload as VYR_MAIL_MICROSOFT_CLIENT_SECRET (set "
     "VYR_WORKLOAD_VYR_MAIL_MICROSOFT_CLIENT_SECRET)"},
    {"ai.model", "set via [ai].model"},
    {"ai.agent_model", "set via [ai].agent_model"},
    {"ai.import_model", "set via [ai].import_model"},
    {"ai.import_effort", "set via [ai].import_effort"},
    {"ai.template_model", "set via [ai].template_model"},
    {"ai.template_effort", "set via [ai].template_effort"},
    {"ai.openai_base_url", "set via [openai].base_url"},
    {"ai.anthropic_base_url", "set via [anthropic].base_url"},
    {"profile_sign.cert", "derived from [deployment].profile_sign_dir"},
    {"profile_sign.key", "derived from [deployment].profile_sign_dir"},
    {"profile_sign.chain", "derived from [deployment].profile_sign_dir"},
};

// Takes the array by reference so that its length is deduced and a new entry needs no count
// changed. Since empty means not found, an entry with an empty reason would silently stop being
// refused. The first match wins, so a repeated name would hide the later reason.
template <size_t N>
std::string_view Lookup(const Entry (&table)[N], std::string_view name) {
  for (const auto& [k, reason] : table) {
    if (k == name) return reason;
  }
  return {};
}

}  // namespace

// Expects the bare name: "OPENAI_MODEL" finds its reason, while the same name with VYR_WORKLOAD_
// in front finds nothing.
std::string_view RetiredWorkloadEnv(std::string_view name) {
  return Lookup(kRetiredWorkloadEnv, name);
}

// Matches the whole key and not a section, so "server.listen" is refused while "server.log_level"
// gives an empty view.
std::string_view ReservedWorkloadConfig(std::string_view key) {
  return Lookup(kReservedWorkloadConfig, key);
}

}  // namespace steerd::config
