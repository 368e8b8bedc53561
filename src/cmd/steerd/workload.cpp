/*
 * Chooses where workload releases come from and builds the one runner that the reconciler and the
 * daemon's own features share. ReleaseSourcesOf feeds BuildWorkloadRunner, whose result
 * BuildWorkload wraps together with a future for the blob root. Two values are settled late: in
 * the user scope a detached thread asks for the state directory base, and the blob root is
 * computed when someone first waits for it.
 */
#include "cmd/steerd/workload.h"

#include <future>
#include <thread>

#include "artifacts/resolver.h"
#include "core/log.h"
#include "core/text.h"

namespace steerd::cmd {
ReleaseSources ReleaseSourcesOf(const config::File& cfg) {
  ReleaseSources r;
  // The store is filled before the source is chosen, so it is the same for a local directory and
  // for the package registry.
  r.store.root = cfg.deployment.release_root;
  r.store.token = cfg.registry.forgejo_token;
  r.store.token_origin = cfg.registry.packages_base_url;
  // A directory that is blank after trimming counts as not set and falls through to the registry.
  // A real one wins even when a registry is configured too.
  if (auto dir = TrimSpace(cfg.registry.local_dir); !dir.empty()) {
    auto local = std::make_shared<artifacts::DirReleaseResolver>();
    local->root = std::string(dir);
    r.resolver = local;
    r.source = std::string(dir);
    return r;
  }
  auto forge = std::make_shared<artifacts::GenericPackageResolver>();
  forge->base_url = cfg.registry.packages_base_url;
  forge->owner = cfg.registry.packages_owner;
  forge->token = cfg.registry.forgejo_token;
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(30);
  forge->http = std::make_shared<const httpclient::Client>(opts);
  r.resolver = forge;
  r.source = cfg.registry.packages_base_url + "/" + cfg.registry.packages_owner;
  return r;
}

std::shared_ptr<runtime::SystemdNodeRunner> BuildWorkloadRunner(const config::File& cfg) {
  auto sources = ReleaseSourcesOf(cfg);
  Logf("workload releases from {}", sources.source);
  const auto& dep = cfg.deployment;
  runtime::SystemdNodeRunner::Settings s;
  s.Commander = std::make_shared<runtime::systemd::ExecCommander>();
  s.Releases = sources.resolver;
  s.Store = sources.store;
  s.Scope = dep.systemd_scope;
  s.Prefix = dep.workload_prefix;
  s.StateRoot = dep.workload_state_root;
  s.SeedScale = cfg.reconcile.seed_scale;
  s.SignDir = dep.profile_sign_dir;
  s.AddressDatasetDir = dep.address_dataset_dir;
  s.AI = {.Model = cfg.ai.model,
          .Agent = cfg.ai.agent_model,
          .Import = cfg.ai.import_model,
          .ImportEffort = cfg.ai.import_effort,
          .Template = cfg.ai.template_model,
          .TemplateEffort = cfg.ai.template_effort,
          .OpenAIBaseURL = cfg.openai.base_url,
          .AnthropicBaseURL = cfg.anthropic.base_url};
  s.ExtraEnv = cfg.WorkloadEnvList();
  s.ExtraConfig = cfg.WorkloadConfigList();
  s.MetricsTargetsPath = dep.metrics_targets;
  s.Logger = [](std::string_view line) { LogLine(line); };
  if (runtime::systemd::IsUserScope(dep.systemd_scope)) {
    Logf(
        "warning: systemd scope is user: every tenant workload runs as steerd's own user, "
        "without a dynamic user, credentials or systemd's sandbox");
    // Blobs live where the user manager puts a unit's state directory. The
    // manager is asked on a thread of its own, since it may be slow to
    // answer or not there at all; serving does not wait for it, only the
    // first use of the blob root does.
    std::promise<std::string> answer;
    // The future is taken before the promise moves into the thread, since a moved-from promise has
    // no state left to take it from.
    s.UserStateDirectoryBaseLater = answer.get_future().share();
    // The thread owns the promise and a share of the commander, so it needs none of this
    // function's locals once detached.
    std::thread([answer = std::move(answer), commander = s.Commander,
                 prefix = dep.workload_prefix]() mutable {
      auto base = runtime::ProbeUserStateDirectoryBase(
          Context::WithTimeout(Context::Background(), std::chrono::seconds(15)), commander.get(),
          prefix);
      if (!base) Logf("workload blob root: {}; using the state home", base.error().Message());
      // A failed probe still sets a value; a promise destroyed without one would make the waiters
      // throw.
      answer.set_value(base ? *base : std::string());
    }).detach();
  }
  return std::make_shared<runtime::SystemdNodeRunner>(std::move(s));
}

WorkloadParts BuildWorkload(const config::File& cfg) {
  auto runner = BuildWorkloadRunner(cfg);
  // Deferred, so BlobRoot runs on the thread that first waits and not here. Later waiters get the
  // stored result, and the closure keeps the runner alive until the call.
  auto blob_root = std::async(std::launch::deferred, [runner] { return runner->BlobRoot(); });
  return WorkloadParts{.runtime = runner, .blob_root = blob_root.share(), .own = runner};
}

}  // namespace steerd::cmd
