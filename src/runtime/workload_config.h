#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"
#include "reconcile/ports/tenant_runtime.h"

namespace steerd::runtime {

using reconcile::KeyValues;

// The AI settings tenant workloads receive, when they hold an AI key.
struct WorkloadAI {
  std::string Model;
  std::string Agent;
  std::string Import;
  std::string ImportEffort;
  std::string Template;
  std::string TemplateEffort;
  std::string OpenAIBaseURL;
  std::string AnthropicBaseURL;
};

// The host settings of one workload.
struct WorkloadConfig {
  std::string BlobDir;
  std::string AddressDatasetDir;
  std::string SignDir;
  WorkloadAI AI;
  std::vector<std::string> ExtraEnv;
  KeyValues ExtraConfig;

  // The secrets and keys the daemon reads from its environment.
  std::vector<std::string> Env(const reconcile::TenantSpec& spec) const;
  // Everything else, as its configuration file.
  Result<std::string> INI(const reconcile::TenantSpec& spec) const;
};

// The INI text of the pairs: sections in order of first use, values between
// backticks and unescaped. A value holding a line break or a backtick is
// refused, since it could end its entry and add keys of its own.
Result<std::string> RenderINI(const KeyValues& pairs);

// The INI a restore drill writes for an instance it starts.
Result<std::string> BareWorkloadINI(const reconcile::TenantSpec& spec, const std::string& blob_dir);

// Both trimmed when both are set, otherwise both empty.
std::pair<std::string, std::string> FeedbackRuntime(const reconcile::TenantSpec& spec);

// The AI environment entries and INI pairs of a spec holding an AI key.
std::pair<std::vector<std::string>, KeyValues> WorkloadAIConfig(const reconcile::TenantSpec& spec,
                                                                const WorkloadAI& ai);

bool HasSignChain(std::string_view dir);

// The flags of a read-only, copied or restored instance.
KeyValues InstanceEntries(const reconcile::TenantSpec& spec);

// "127.0.0.1:" and the port.
std::string ListenAddr(int port);

// SHA-256 over the compact JSON of the port-free arguments, environment,
// INI and unit template: the one hash that decides whether a running
// generation may be kept. Byte-stable across restarts and hosts.
std::string WorkloadRuntimeFingerprint(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, std::string_view config,
                                       const std::vector<std::string>& unit);

// Polls the URL until it answers 2xx; a timeout of zero or less is 60 s.
Status HTTPHealth(const Context& ctx, std::shared_ptr<const httpclient::Client> client,
                  const std::string& url, std::chrono::nanoseconds timeout);

}  // namespace steerd::runtime
