/*
 * Builds what a tenant workload is started with: environment entries for the secrets, INI text for
 * the other settings, and a hash over the results. Env and INI draw on the same helpers for
 * feedback and AI settings, so the two halves of a pair are present or absent together. Most
 * optional values are trimmed and left out when blank. List order is kept throughout, and it
 * matters to the hash.
 */
#include "runtime/workload_config.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "conf/ini_text.h"
#include "core/duration.h"
#include "core/json_text.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::runtime {
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

void AppendList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

Result<std::string> RenderINI(const KeyValues& pairs) { return conf::RenderINI(pairs); }

// Env takes the token from here and INI the URL. Deciding both in one place means a workload never
// gets a URL without its token, or the reverse.
std::pair<std::string, std::string> FeedbackRuntime(const reconcile::TenantSpec& spec) {
  auto url = Trimmed(spec.FeedbackURL);
  auto token = Trimmed(spec.FeedbackToken);
  if (url.empty() || token.empty()) return {};
  return {url, token};
}

std::pair<std::vector<std::string>, KeyValues> WorkloadAIConfig(const reconcile::TenantSpec& spec,
                                                                const WorkloadAI& ai) {
  std::vector<std::string> env;
  if (auto k = Trimmed(spec.OpenAIAPIKey); !k.empty()) env.push_back("OPENAI_API_KEY=" + k);
  if (auto k = Trimmed(spec.AnthropicAPIKey); !k.empty()) env.push_back("ANTHROPIC_API_KEY=" + k);
  // Without a key the model settings are useless, so they are dropped too and both halves come
  // back empty.
  if (env.empty()) return {};
  KeyValues pairs;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"ai.model", &ai.Model},
      {"ai.agent_model", &ai.Agent},
      {"ai.import_model", &ai.Import},
      {"ai.import_effort", &ai.ImportEffort},
      {"ai.template_model", &ai.Template},
      {"ai.template_effort", &ai.TemplateEffort},
      {"ai.openai_base_url", &ai.OpenAIBaseURL},
      {"ai.anthropic_base_url", &ai.AnthropicBaseURL},
  };
  for (const auto& [key, value] : fields) {
    // A blank setting writes no entry at all, so the configuration never carries an empty model or
    // URL.
    if (auto v = Trimmed(*value); !v.empty()) pairs.emplace_back(key, v);
  }
  return {env, pairs};
}

bool HasSignChain(std::string_view dir) {
  // An empty directory would turn the path below into a plain "chain.pem" in the current
  // directory.
  if (TrimSpace(dir).empty()) return false;
  std::error_code ec;
  // The error_code overload reports an unreadable path as false instead of throwing.
  return std::filesystem::exists(std::filesystem::path(dir) / "chain.pem", ec);
}

KeyValues InstanceEntries(const reconcile::TenantSpec& spec) {
  // A reason makes the instance read-only whatever the ReadOnly flag says, and these two entries
  // are then the whole result.
  if (auto reason = Trimmed(spec.ReadOnlyReason); !reason.empty()) {
    return {{"server.read_only", "true"}, {"server.read_only_reason", reason}};
  }
  KeyValues out;
  if (auto digest = Trimmed(spec.RestoreDigest); !digest.empty()) {
    out.emplace_back("restore.digest", digest);
  }
  if (spec.ReadOnly) out.emplace_back("server.read_only", "true");
  if (spec.Copy) out.emplace_back("server.copy", "true");
  // Any entry above also switches mail to the sink. Copy alone gives server.copy and mail.mode,
  // while a spec with none of the flags gives an empty list.
  if (!out.empty()) out.emplace_back("mail.mode", "sink");
  return out;
}

std::vector<std::string> WorkloadConfig::Env(const reconcile::TenantSpec& spec) const {
  // The database entry is written as it stands, even when empty; the entries made by add are
  // trimmed and skipped when blank.
  std::vector<std::string> env = {"VYR_DB=" + spec.AppDSN};
  auto add = [&](std::string_view name, std::string_view value) {
    if (auto v = Trimmed(value); !v.empty()) env.push_back(std::string(name) + "=" + v);
  };
  add("VYR_DB_DIRECT", spec.DirectDSN);
  add("VYR_ACCESS_SIGNING_KEY", spec.AccessSigningKey);
  add("VYR_FEEDBACK_TOKEN", FeedbackRuntime(spec).second);
  add("VYR_CONTROL_TOKEN", spec.ControlToken);
  auto [ai_env, ai_pairs] = WorkloadAIConfig(spec, AI);
  env.insert(env.end(), ai_env.begin(), ai_env.end());
  // Host-wide extras come last and are passed on unchanged, without trimming or a check for names
  // already present.
  env.insert(env.end(), ExtraEnv.begin(), ExtraEnv.end());
  return env;
}

Result<std::string> WorkloadConfig::INI(const reconcile::TenantSpec& spec) const {
  KeyValues pairs = {
      {"server.auth", spec.AuthMode.empty() ? "off" : spec.AuthMode},
      {"security.sandbox", "require"},
      {"storage.blob_dir", BlobDir},
  };
  // Both choices are strings inside spec, so the reference binds without a copy. A PublicHost of
  // only blanks counts as unset and Host is used.
  const std::string& host = TrimSpace(spec.PublicHost).empty() ? spec.Host : spec.PublicHost;
  if (!TrimSpace(host).empty()) pairs.emplace_back("server.public_host", host);
  if (auto mcp = Trimmed(spec.MCPURL); !mcp.empty()) pairs.emplace_back("services.mcp_url", mcp);
  if (auto url = FeedbackRuntime(spec).first; !url.empty()) {
    pairs.emplace_back("services.feedback_url", url);
  }
  if (!AddressDatasetDir.empty()) pairs.emplace_back("storage.address_db", AddressDatasetDir);
  if (!SignDir.empty()) {
    pairs.emplace_back("profile_sign.cert", SignDir + "/cert.pem");
    pairs.emplace_back("profile_sign.key", SignDir + "/key.pem");
    // The chain is optional and looked up on disk at each call, so adding or removing chain.pem
    // changes the rendered text for the same spec.
    if (HasSignChain(SignDir)) pairs.emplace_back("profile_sign.chain", SignDir + "/chain.pem");
  }
  if (auto url = Trimmed(spec.ControlURL); !url.empty()) {
    pairs.emplace_back("services.control_url", url);
  }
  // Only the pairs are used here; the keys themselves go out through Env and stay out of the file.
  auto ai_pairs = WorkloadAIConfig(spec, AI).second;
  pairs.insert(pairs.end(), ai_pairs.begin(), ai_pairs.end());
  pairs.insert(pairs.end(), spec.AuthConfig.begin(), spec.AuthConfig.end());
  pairs.insert(pairs.end(), ExtraConfig.begin(), ExtraConfig.end());
  // Tenant settings, host extras and instance flags are appended in that order. Nothing here
  // removes duplicate keys, so moving a block changes the order RenderINI receives.
  auto instance = InstanceEntries(spec);
  pairs.insert(pairs.end(), instance.begin(), instance.end());
  return RenderINI(pairs);
}

Result<std::string> BareWorkloadINI(const reconcile::TenantSpec& spec,
                                    const std::string& blob_dir) {
  // A default configuration leaves out signing, the address dataset, host extras and AI settings,
  // even when the spec holds an AI key. What comes from the spec itself, such as its host and
  // instance flags, is still written.
  WorkloadConfig cfg;
  cfg.BlobDir = blob_dir;
  return cfg.INI(spec);
}

std::string ListenAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The JSON is built by hand so that key order and spacing stay fixed; any change to them alters
// every hash. Quoting keeps the lists {"a,b"} and {"a", "b"} apart. Arguments {"a"} with nothing
// else hash the text {"args":["a"],"env":[]}.
std::string WorkloadRuntimeFingerprint(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, std::string_view config,
                                       const std::vector<std::string>& unit) {
  std::string out = "{\"args\":";
  AppendList(out, args);
  out += ",\"env\":";
  AppendList(out, env);
  // An empty config or unit list leaves its key out, so passing none and passing an empty one give
  // the same hash.
  if (!config.empty()) {
    out += ",\"config\":";
    AppendJsonString(out, config);
  }
  if (!unit.empty()) {
    out += ",\"unit\":";
    AppendList(out, unit);
  }
  out.push_back('}');
  return crypto::HexEncode(crypto::Sha256(out));
}

}  // namespace steerd::runtime
