#pragma once

// Reconcile passes on the real workload runner under a private systemd user
// manager, with a throwaway control database, the stand-in tenant daemon as
// the release and recording fakes for the other collaborators.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "edge/ensurers.h"
#include "reconcile/reconciler.h"
#include "runtime/runner.h"
#include "support/artifacts/fake_registry.h"
#include "support/artifacts/tarball.h"
#include "support/reconcile/fakes.h"
#include "support/reconcile/gate.h"
#include "support/reconcile/rows.h"
#include "support/runtime/runner_settings.h"
#include "support/runtime/user_manager.h"

namespace steerd::runtime {

inline const std::string kStandin = std::string(STEERD_BINARY_DIR) + "/tests/runtime/vyrd-standin";
inline constexpr std::string_view kImage = "registry.example.test/ops/vyrd:stable";

// The real systemctl, counting what it is asked and letting a test look at
// each command before it runs.
class CountingCommander : public systemd::Commander {
 public:
  std::function<void(const systemd::Command&)> before;

  Result<std::string> Run(const Context& ctx, const systemd::Command& cmd) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(cmd.args);
    }
    if (before) before(cmd);
    return exec_.Run(ctx, cmd);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The commands whose verb (after "--user") is the given one.
  std::vector<std::vector<std::string>> With(std::string_view verb) {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& args : calls_) {
      if (args.size() > 1 && args[1] == verb) out.push_back(args);
    }
    return out;
  }
  // Listings of more than one tenant's units: the glob names no instance.
  int WholeListings() {
    int n = 0;
    for (const auto& args : With("list-units")) n += args.back().ends_with("*.service");
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  systemd::ExecCommander exec_;
};

// Databases that answer at once: the stand-in's connection is refused.
class NearbyDatabases : public reconcile::testing::FakeTenantDBManager {
 public:
  using FakeTenantDBManager::FakeTenantDBManager;
  static reconcile::TenantDB For(const std::string& slug) {
    return {"main", "t_" + slug, "postgres://t_" + slug + ":pw@127.0.0.1:1/t_" + slug,
            "postgres://t_" + slug + ":pw@127.0.0.1:1/t_" + slug};
  }
  reconcile::TenantDB DescribeDatabase(const std::string&, const std::string& slug) override {
    return For(slug);
  }
  Result<reconcile::TenantDB> EnsureDatabase(const Context&, const std::string&,
                                             const std::string& slug) override {
    if (before_ensure) before_ensure(slug);
    return For(slug);
  }
  // Called with the slug before each ensure: where a test holds a pass.
  std::function<void(const std::string& slug)> before_ensure;
};

inline std::string StartedUnit(const systemd::Command& cmd) {
  auto it = std::find(cmd.args.begin(), cmd.args.end(), "start");
  return it == cmd.args.end() || it + 1 == cmd.args.end() ? "" : *(it + 1);
}

// The real runner, whose wait for one tenant's readiness first stops at a
// gate: the pass then stands at "wait ready" of that tenant, its unit
// started.
class HeldRunner final : public SystemdNodeRunner {
 public:
  using SystemdNodeRunner::SystemdNodeRunner;

  reconcile::testing::Gate ready;
  std::string held;  // the slug; set before a pass runs

  Status WaitReady(const Context& ctx, const std::string& slug) override {
    if (!held.empty() && slug == held) ready.Pass();
    return SystemdNodeRunner::WaitReady(ctx, slug);
  }
};

class RunnerPassTest : public reconcile::testing::DatabaseSuite {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    Exec("TRUNCATE tenant, managed_workload CASCADE");
    auto m = testing::UserManager::Start();
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    testing::UseManagerHome(*manager_);
    std::ifstream in(kStandin, std::ios::binary);
    standin_ = std::string(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(standin_.empty());
    Publish("stable-1700000000-aaaaaaa");

    auto resolver = std::make_shared<artifacts::GenericPackageResolver>();
    resolver->base_url = registry_.base_url();
    resolver->owner = "ops";
    auto s = testing::UserScopeRunnerSettings(*manager_, resolver);
    s.Commander = systemctl_;
    s.MetricsTargetsPath = manager_->dir() + "/targets/workloads.json";
    runner_ = std::make_shared<HeldRunner>(std::move(s));

    reconcile::Config cfg;
    cfg.BaseHost = "example.test";
    cfg.DefaultImage = std::string(kImage);
    cfg.RolloutActiveTenants = true;
    cfg.TenantStorageRoot = runner_->BlobRoot();
    cfg.WorkloadPrefix = testing::UnitPrefix();
    r_ = reconcile::Reconciler::New(
        pool_, Q(), runner_, std::make_shared<edge::DBRouteEnsurer>(Q().routes), fakes_.mail, cfg);
    r_->WithEdge(fakes_.edge).WithTenantDB(dbs_).WithOpenAI(fakes_.openai);
  }

  void TearDown() override {
    if (runner_) (void)runner_->Prune(Context::Background(), {});
  }

  std::string Publish(const std::string& version) {
    return registry_.PublishRelease(
        "ops", "vyrd", version,
        testing::BuildTarGz({{.name = "bin/vyrd", .mode = 0755, .content = standin_},
                             {.name = "VERSION", .content = version}}));
  }

  // Three tenants made active by one pass, each running one generation. The
  // private user managers of tests running at once share a control group,
  // so unit names, and with them slugs, are this process's own.
  void ThreeActiveTenants() {
    for (int i = 0; i < 3; i++) {
      tenants_.push_back(MakeTenant(fmt::format("p{}t{}", ::getpid(), i)));
    }
    auto st = r_->Step(ctx_);
    ASSERT_TRUE(st) << st.error().Message() << manager_->Log();
    for (const auto& t : tenants_) ASSERT_EQ(Q().tenants.GetTenant(ctx_, t.ID)->State, "active");
  }

  // What the passes decided, as rows: revisions, routes and deployments.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    const char* queries[] = {
        "SELECT t.slug || ' ' || r.id || ' ' || r.state || ' ' || r.endpoint || ' ' || "
        "r.container_name || ' ' || r.image_digest FROM workload_revision r JOIN managed_workload "
        "w ON w.id = r.workload_id JOIN tenant t ON t.id = w.tenant_id ORDER BY 1",
        "SELECT host || ' ' || upstream_target || ' ' || status FROM tenant_route ORDER BY 1",
        "SELECT t.slug || ' ' || d.actual_state || ' ' || coalesce(d.actual_image, '') || ' ' || "
        "coalesce(d.last_error, '') FROM tenant_deployment d JOIN tenant t ON t.id = d.tenant_id "
        "ORDER BY 1",
    };
    for (const char* sql : queries) {
      auto rows = pool_->QueryContext(ctx_, sql);
      EXPECT_TRUE(rows) << rows.error().Message();
      if (!rows) continue;
      for (int i = 0; i < rows->Size(); i++) out.emplace_back(rows->At(i).Text(0));
    }
    return out;
  }

  // Where the tenant's route sends its visitors.
  std::string Upstream(const db::Tenant& t) {
    auto rows = pool_->QueryContext(
        ctx_, "SELECT upstream_target FROM tenant_route WHERE tenant_id = $1", dbx::Args(t.ID));
    EXPECT_TRUE(rows && rows->Size() == 1);
    return rows && rows->Size() == 1 ? std::string(rows->At(0).Text(0)) : "";
  }

  std::unique_ptr<testing::UserManager> manager_;
  testing::FakeRegistry registry_;
  std::string standin_;
  std::shared_ptr<CountingCommander> systemctl_ = std::make_shared<CountingCommander>();
  std::shared_ptr<HeldRunner> runner_;
  reconcile::testing::Fakes fakes_;
  std::shared_ptr<NearbyDatabases> dbs_ = std::make_shared<NearbyDatabases>(fakes_.log);
  std::shared_ptr<reconcile::Reconciler> r_;
  std::vector<db::Tenant> tenants_;
};

}  // namespace steerd::runtime
