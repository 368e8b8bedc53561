#include "cmd/steerd/serve.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/front_door.h"
#include "auth/secret.h"
#include "cmd/steerd/control_db.h"
#include "cmd/steerd/nodes.h"
#include "cmd/steerd/secrets.h"
#include "cmd/steerd/signals.h"
#include "cmd/steerd/wiring.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "http/server.h"

namespace steerd::cmd {
namespace {

constexpr int kFailed = 1;
constexpr auto kShutdownBudget = std::chrono::seconds(10);
constexpr auto kHeaderReadTimeout = std::chrono::seconds(10);
constexpr auto kStartupStopGrace = std::chrono::seconds(3);
constexpr auto kLeftoverBudget = std::chrono::seconds(30);

// A start-up refusal ends the process at once: nothing opened so far is
// closed in order, and running job workers are not waited for.
[[noreturn]] void End(const std::string& line) {
  LogLine(line);
  std::fflush(stderr);
  std::_Exit(kFailed);
}

// Binds every address of a comma-separated list, in order; the first
// failure is returned and the server, with what it bound, is dropped.
Status ListenAll(http::Server& server, std::string_view list) {
  std::vector<std::string> addresses = config::SplitListen(list);
  if (addresses.empty()) return Fail("no listen address configured");
  for (const auto& a : addresses) {
    if (auto st = server.Listen(a); !st) return st;
  }
  return {};
}

Result<BootstrapSecrets> LoadSecrets(const Context& ctx, const config::File& cfg, db::Queries& q) {
  BootstrapSecrets s;
  auto load_session_secret = [&](const Context& c, std::string_view v) -> Result<std::string> {
    if (auto st = EnsureControlSettingTable(c, q.handle.db()); !st) return Fail(st.error());
    return auth::LoadOrCreateControlSessionSecret(c, q.settings, v);
  };
  auto auth = auth::ResolveAuthConfig(ctx, cfg.auth, load_session_secret);
  if (!auth) return Fail(auth.error().Wrap("auth config"));
  s.auth = std::move(*auth);
  auto feedback = LoadOrCreateSecret(ctx, q, kFeedbackSecretSetting);
  if (!feedback) return Fail(feedback.error().Wrap("feedback secret"));
  s.feedback = std::move(*feedback);
  auto control = LoadOrCreateSecret(ctx, q, kControlSecretSetting);
  if (!control) return Fail(control.error().Wrap("control token secret"));
  s.control = std::move(*control);
  return s;
}

}  // namespace

int Serve(config::File cfg, ServeOptions serving) {
  ReturnLargeBlocksWhenFreed();
  Context root = Context::WithCancel(Context::Background());
  // Before any other thread exists, so that only the signal thread sees the
  // signals. A stop during start-up cancels what start-up waits for (the
  // database, the migration lock) and ends the process; what does not heed
  // the cancellation does not hold it past a short grace.
  std::atomic<bool> serving_started{false};
  std::optional<TerminationSignals> signals;
  if (!serving.wait_for_stop) {
    signals.emplace([root, &serving_started] {
      if (serving_started) return;
      LogLine("stop signal during start-up: ending");
      root.Cancel();
      std::thread([] {
        std::this_thread::sleep_for(kStartupStopGrace);
        std::_Exit(kFailed);
      }).detach();
    });
  }

  auto pool = OpenControlDatabase(root, cfg.database);
  if (!pool) End(fmt::format("open control db: {}", pool.error().Message()));
  auto cipher = db::SecretCipher::FromSecret(cfg.database.tenant_db_secret);
  if (!cipher) End(fmt::format("open control db: {}", cipher.error().Message()));
  db::Queries q(**pool, *cipher);

  auto runtime = jobs::Runtime::Open(root, cfg.database.control_dsn);
  if (!runtime) End(fmt::format("open job runtime: {}", runtime.error().Message()));

  auto secrets = LoadSecrets(root, cfg, q);
  if (!secrets) End(secrets.error().Message());

  auto login_broker =
      broker::BuildBroker(root, q, BrokerSettingsOf(cfg), serving.provider_endpoints);
  if (!login_broker) End(fmt::format("broker setup: {}", login_broker.error().Message()));
  if (login_broker->handler) {
    Logf("login broker enabled on host {} (providers=[{}])", login_broker->host,
         fmt::join(login_broker->providers, " "));
  }

  auto nodes = BuildNodeService(cfg);
  if (!nodes) End(fmt::format("node key: {}", nodes.error().Message()));
  if (*nodes)
    Logf("node management enabled; steerd's node public key is {}", (*nodes)->PublicKey());

  std::unique_ptr<Components> c =
      BuildComponents(cfg, *pool, q, *secrets, *nodes, serving.collaborators, *login_broker);
  if (auto st = c->server->EnsureApexTenant(root, cfg.deployment.apex_tenant,
                                            cfg.deployment.apex_admin_email);
      !st) {
    Logf("apex tenant provisioning: {}", st.error().Message());
  }
  if (c->backups) {
    // Bounded: an unreachable repository must not hold up serving; the
    // sweep clears stale locks again before each run.
    if (auto st = c->backups->ClearLeftovers(Context::WithTimeout(root, kLeftoverBudget)); !st) {
      Logf("backup: {}", st.error().Message());
    }
    // After the stale locks went: the rows left running are judged by what
    // the repository holds.
    if (auto st = c->backups->FinishInterrupted(root, kLeftoverBudget); !st) {
      Logf("backup: {}", st.error().Message());
    }
  }
  if (c->drills) {
    // No drill can be under way before the job runtime starts: a running
    // row is one a stopped process left behind.
    if (auto st = c->drills->FinishInterrupted(root); !st) Logf("drill: {}", st.error().Message());
  }
  RegisterJobs(cfg, *c, **runtime);
  if (auto st = (*runtime)->Start(root); !st) {
    End(fmt::format("start job runtime: {}", st.error().Message()));
  }

  http::ServerOptions options;
  options.read_header_timeout = kHeaderReadTimeout;
  // Scrapes come one at a time: one loop and one handler serve them, and
  // nothing there reads a request body.
  http::ServerOptions metrics_options = options;
  metrics_options.io_threads = 1;
  metrics_options.workers = 1;
  metrics_options.max_body_bytes = 0;
  http::Server metrics_server(c->metrics_endpoint, metrics_options);
  if (auto st = ListenAll(metrics_server, cfg.deployment.metrics_listen); !st) {
    End(fmt::format("metrics listen: {}", st.error().Message()));
  }
  metrics_server.Start();
  for (const auto& a : metrics_server.Addresses()) Logf("steerd metrics listening on {}", a);

  options.body_plan = c->api_bodies;
  options.admit = c->api_admit;
  options.front = c->api_front;
  options.load = c->api_load;
  options.direct = api::DirectRequests(c->api_load);
  options.overloaded = api::WriteOverloaded;
  http::Server api_server(c->api, options);
  if (auto st = ListenAll(api_server, cfg.deployment.listen); !st) {
    End(fmt::format("listen: {}", st.error().Message()));
  }
  api_server.Start();
  std::string db = config::RedactDSN(cfg.database.control_dsn);
  for (const auto& a : api_server.Addresses()) {
    if (cfg.auth.mode == auth::kAuthModeOidc) {
      Logf("steerd listening on {} (auth=oidc, issuer={}, db={})", a, secrets->auth.issuer, db);
    } else {
      Logf("steerd listening on {} (auth={}, db={})", a, cfg.auth.mode, db);
    }
  }

  serving_started = true;
  if (signals) {
    signals->Wait();
  } else {
    serving.wait_for_stop();
  }

  // One budget for everything; each step runs even when one before failed.
  auto deadline = std::chrono::steady_clock::now() + kShutdownBudget;
  std::vector<std::string> still_running;
  if (auto st = api_server.Shutdown(deadline); !st) {
    Logf("shutdown: {}", st.error().Message());
    still_running.push_back("API requests");
  }
  if (auto st = metrics_server.Shutdown(deadline); !st) {
    Logf("metrics shutdown: {}", st.error().Message());
    still_running.push_back("metrics requests");
  }
  root.Cancel();
  if (auto st = (*runtime)->Stop(Context::WithDeadline(Context::Background(), deadline)); !st) {
    Logf("job runtime stop: {}", st.error().Message());
    still_running.push_back("jobs");
  }
  (*pool)->Close();
  if (!still_running.empty()) {
    // Work that outlived the deadline may still be running on its threads;
    // end here rather than tear down what it may still touch.
    End(fmt::format("shutdown deadline passed with work still running: {}",
                    fmt::join(still_running, ", ")));
  }
  return 0;
}

}  // namespace steerd::cmd
