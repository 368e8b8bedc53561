/*
 * Answers questions the loaded record implies but does not store: which features are on, which
 * project prefix applies, and which lists to hand on. Settings made of blanks count as empty, and
 * map contents come out sorted so that equal maps give equal lists.
 */
#include <algorithm>

#include "config/file.h"
#include "core/text.h"

namespace steerd::config {
namespace {

std::vector<std::string> SortedNames(const conf::TextMap& m) {
  std::vector<std::string> names;
  for (const auto& [k, v] : m) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> EnvList(const conf::TextMap& m) {
  std::vector<std::string> out;
  for (const auto& name : SortedNames(m)) out.push_back(name + "=" + m.at(name));
  return out;
}

}  // namespace

bool Edge::InternalIssuer() const { return TrimSpace(issuer) == "internal"; }

bool File::IssuesPerTenantKeys() const { return !TrimSpace(openai.admin_key).empty(); }

// An explicit prefix wins. Otherwise environment "prod" gives "vyr-prod", and a blank environment
// gives plain "vyr".
std::string File::OpenAIProjectPrefix() const {
  if (auto p = TrimSpace(openai.project_prefix); !p.empty()) return std::string(p);
  if (auto env = TrimSpace(deployment.environment); !env.empty()) return "vyr-" + std::string(env);
  return "vyr";
}

bool File::BackupsEnabled() const { return !TrimSpace(backup.repository).empty(); }
bool File::FeedbackEnabled() const { return feedback.enabled; }
// Unset counts as no, so destructive work needs an explicit true.
bool File::DestructiveAllowed() const { return deployment.allow_destructive.value_or(false); }
bool File::NodesEnabled() const { return nodes.enabled.value_or(false); }

std::vector<std::string> File::BackupEnvList() const { return EnvList(backup_env); }
std::vector<std::string> File::WorkloadEnvList() const { return EnvList(workload_env); }

std::vector<std::pair<std::string, std::string>> File::WorkloadConfigList() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : SortedNames(workload_config)) {
    out.emplace_back(name, workload_config.at(name));
  }
  return out;
}

std::vector<std::string> SplitListen(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() because a start there is still valid for substr. For "a, ,b"
  // the pieces are "a", a dropped blank and "b"; start then becomes 6, past the size of 5, and the
  // loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (auto piece = TrimSpace(text.substr(start, comma - start)); !piece.empty()) {
      out.emplace_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

}  // namespace steerd::config
