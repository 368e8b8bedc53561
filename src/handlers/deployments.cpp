// The managed units across the control host and the nodes, read live from
// the hosts: the listing, a unit's journal and its restart.

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "core/quote.h"
#include "core/text.h"
#include "fleet/plan.h"
#include "handlers/answers.h"
#include "handlers/mappers.h"
#include "handlers/server.h"

namespace steerd::handlers {
namespace {

using namespace std::chrono_literals;
// The control host has no row among the nodes, so this fixed name stands in for one:
// DeploymentTarget tests for it before asking the database, and ListDeployments leaves out a row
// that bears it, which would otherwise appear twice.
constexpr std::string_view kControlHost = "steerd";

// The host's name comes in separately and becomes part of the unit's identity in the listing.
// Labels read as empty text become null, and a Since of 0 leaves the start time unset instead of
// converting 0 to an instant.
api::DeploymentUnit MapUnit(const std::string& node, const fleet::ManagedUnit& u) {
  api::DeploymentUnit d;
  d.node = node;
  d.unit = u.Name;
  d.kind = u.Kind;
  d.active_state = u.ActiveState;
  d.sub_state = u.SubState;
  d.running = u.Running;
  d.restarts = u.Restarts;
  auto opt = [](const std::string& v) -> api::OptText {
    if (v.empty()) return std::nullopt;
    return v;
  };
  d.tenant_id = opt(u.TenantID);
  d.tenant_slug = opt(u.Slug);
  d.service = opt(u.Service);
  d.revision = opt(u.Revision);
  d.version = opt(u.Version);
  d.endpoint = opt(u.Endpoint);
  if (u.Since != 0) d.since = InstantOf(u.Since);
  return d;
}

// The host a deployment path names: the control host (no row) or a node.
struct UnitHost {
  // When true, node is default-constructed and its ID and Name mean nothing, so callers branch on
  // this or use Name().
  bool local = false;
  db::Node node;
  std::string Name() const { return local ? std::string(kControlHost) : node.Name; }
};

}  // namespace

// Opens a session for this one call, hands fn a host over it and closes it again. Only a failed
// dial is wrapped with the node's name; errors from fn come back unchanged. The host lives on this
// stack, so fn must not keep the reference.
Result<std::string> Server::RunOnNode(const Context& ctx, const db::Node& node,
                                      const std::function<Result<std::string>(fleet::Host&)>& fn) {
  if (!hooks_.DialNode) return Fail("node connections are not configured");
  auto target = NodeRecords().Target(ctx, node);
  if (!target) return Fail(target.error());
  auto session = hooks_.DialNode(ctx, *target);
  if (!session) return Wrap(session.error(), fmt::format("connect to {}", node.Name));
  fleet::Host host(**session);
  // The result is held in a variable so that the session is closed after a failure of fn too, not
  // just after success.
  auto out = fn(host);
  (void)(*session)->Close();
  return out;
}

// The trimmed unit and its host, or the refusal.
template <typename Resp>
static std::variant<std::pair<std::string, UnitHost>, Resp> DeploymentTarget(
    fleet::Nodes nodes, const Context& ctx, const Hooks& hooks, const Settings& settings,
    const std::string& node_name, const std::string& unit_name) {
  // Either hook is enough to get past here; which of the two the request needs is known only once
  // the host name has been read below.
  if (!hooks.Local && !hooks.DialNode) return Resp(NotConfiguredKey("nodes.enabled"));
  std::string unit(TrimSpace(unit_name));
  // The unit name is checked before any host is looked up, because the callers go on to build host
  // commands from it.
  if (auto st =
          fleet::ValidateManagedUnitName(fleet::EffectivePrefix(settings.WorkloadPrefix), unit);
      !st) {
    return Resp(ValidationRefusal(st.error().Message()));
  }
  std::string name(TrimSpace(node_name));
  if (name == kControlHost) {
    if (!hooks.Local) return Resp(NotFoundRefusal(fmt::format("no node named {}", Quote(name))));
    return std::pair{unit, UnitHost{true, {}}};
  }
  if (!hooks.DialNode) return Resp(NotConfiguredKey("nodes.enabled"));
  auto row = nodes.GetByName(ctx, name);
  if (!row) {
    // Only a missing row means an unknown node; any other database error is an internal one and
    // must not read as "no such node".
    if (row.error().Is(ErrorKind::kNoRows)) {
      return Resp(NotFoundRefusal(fmt::format("no node named {}", Quote(node_name))));
    }
    return Resp(Internal(row.error()));
  }
  // Offboarding leaves the row in place, so the lookup by name still finds it and the status has
  // to be tested here.
  if (row->Status == fleet::kStatusOffboarded) {
    return Resp(NotFoundRefusal(fmt::format("node {} has been offboarded", Quote(row->Name))));
  }
  return std::pair{unit, UnitHost{false, *row}};
}

Result<api::ListDeploymentsResponseObject> Server::ListDeployments(
    const api::RequestContext& ctx, api::ListDeploymentsRequestObject) {
  using Resp = api::ListDeploymentsResponseObject;
  if (!hooks_.Local && !hooks_.DialNode) return Resp(NotConfiguredKey("nodes.enabled"));
  auto rows = NodeRecords().List(ctx.Ctx());
  if (!rows) return Resp(Internal(rows.error()));
  const std::string prefix = fleet::EffectivePrefix(settings_.WorkloadPrefix);

  // What one node's task leaves behind: its status line, and its units if it could be read.
  struct Slot {
    api::DeploymentNodeStatus status;
    std::vector<api::DeploymentUnit> units;
  };
  std::vector<db::Node> listed;
  for (const auto& row : *rows) {
    if (row.Status != fleet::kStatusOffboarded && row.Name != kControlHost) listed.push_back(row);
  }
  // Sized before the first task starts and not resized afterwards, so references stay valid. Each
  // task writes only to its own element, which is why no lock is needed.
  std::vector<Slot> slots(listed.size());
  std::vector<std::future<void>> tasks;
  for (size_t i = 0; i < listed.size(); ++i) {
    const db::Node& node = listed[i];
    slots[i].status.name = node.Name;
    slots[i].status.address = node.Address;
    slots[i].status.status = node.Status;
    // The index is captured by value because the loop moves on while tasks run; the rest is
    // captured by reference, which holds only because the function waits for the tasks below. With
    // std::launch::async the nodes are read at the same time: three that take 10 seconds each cost
    // about 10, not 30.
    tasks.push_back(std::async(std::launch::async, [&, i] {
      Context bounded = Context::WithTimeout(ctx.Ctx(), 15s);
      auto out = RunOnNode(bounded, listed[i], [&](fleet::Host& host) -> Result<std::string> {
        auto run = host.Run(bounded, fleet::ListUnitsScript(prefix));
        if (!run.status) return Fail(run.status.error());
        return run.result.Stdout;
      });
      bounded.Cancel();
      // A node that cannot be read does not fail the listing: it is still listed, with its error
      // and without units.
      if (!out) {
        slots[i].status.error = out.error().Message();
        return;
      }
      slots[i].status.reachable = true;
      for (const auto& u : fleet::ParseManagedUnits(*out)) {
        slots[i].units.push_back(MapUnit(listed[i].Name, u));
      }
    }));
  }
  // The slots may be read only from here on, when the tasks have finished writing them.
  for (auto& t : tasks) t.wait();

  api::ListDeployments200JSONResponse out;
  if (hooks_.Local) {
    api::DeploymentNodeStatus local;
    local.name = std::string(kControlHost);
    local.status = "control";
    Context bounded = Context::WithTimeout(ctx.Ctx(), 15s);
    auto units = hooks_.Local->ManagedUnits(bounded);
    bounded.Cancel();
    if (!units) {
      local.error = units.error().Message();
    } else {
      local.reachable = true;
      for (const auto& u : *units) out.items.push_back(MapUnit(local.name, u));
    }
    out.nodes.push_back(std::move(local));
  }
  // Node entries keep the order of the records, after the control host if there is one. Only the
  // units are sorted below.
  for (auto& s : slots) {
    out.nodes.push_back(std::move(s.status));
    for (auto& u : s.units) out.items.push_back(std::move(u));
  }
  // Sorted by node first, then by unit, so unit "z" on node "a" comes before unit "b" on node "c".
  std::stable_sort(out.items.begin(), out.items.end(), [](const auto& a, const auto& b) {
    return std::tie(a.node, a.unit) < std::tie(b.node, b.unit);
  });
  return Resp(std::move(out));
}

Result<api::GetDeploymentLogsResponseObject> Server::GetDeploymentLogs(
    const api::RequestContext& ctx, api::GetDeploymentLogsRequestObject request) {
  using Resp = api::GetDeploymentLogsResponseObject;
  auto target = DeploymentTarget<Resp>(NodeRecords(), ctx.Ctx(), hooks_, settings_, request.node,
                                       request.unit);
  if (auto* r = std::get_if<Resp>(&target)) return std::move(*r);
  // Both names refer into target, which must therefore live until the command has run.
  const auto& [unit, host] = std::get<0>(target);
  // An absent count, 0 and -5 all give 200 lines; 5000 is cut to 2000.
  int lines = request.params.lines.value_or(0);
  if (lines < 1) lines = 200;
  if (lines > 2000) lines = 2000;
  // Stays empty when the parameter is absent and is then not validated; a value that was sent is
  // trimmed first and must pass ValidateSince.
  std::string since;
  if (request.params.since) {
    since = std::string(TrimSpace(*request.params.since));
    if (auto st = fleet::ValidateSince(since); !st) {
      return Resp(ValidationRefusal(st.error().Message()));
    }
  }
  Context bounded = Context::WithTimeout(ctx.Ctx(), 30s);
  // The local branch may use the hook without a test, since DeploymentTarget hands out a local
  // host only when the hook is set.
  Result<std::string> text =
      host.local ? hooks_.Local->UnitJournal(bounded, unit, lines, since)
                 : RunOnNode(bounded, host.node, [&](fleet::Host& h) -> Result<std::string> {
                     auto run = h.Run(bounded, fleet::JournalCommand(unit, lines, since));
                     if (!run.status) return Fail(run.status.error());
                     return run.result.Stdout;
                   });
  bounded.Cancel();
  if (!text) {
    return Resp(
        Internal(text.error().Wrap(fmt::format("read journal for {} on {}", unit, host.Name()))));
  }
  api::GetDeploymentLogs200TextResponse out;
  out.text = std::move(*text);
  return Resp(std::move(out));
}

Result<api::RestartDeploymentResponseObject> Server::RestartDeployment(
    const api::RequestContext& ctx, api::RestartDeploymentRequestObject request) {
  using Resp = api::RestartDeploymentResponseObject;
  auto target = DeploymentTarget<Resp>(NodeRecords(), ctx.Ctx(), hooks_, settings_, request.node,
                                       request.unit);
  if (auto* r = std::get_if<Resp>(&target)) return std::move(*r);
  const auto& [unit, host] = std::get<0>(target);
  Context bounded = Context::WithTimeout(ctx.Ctx(), 30s);
  // The flag tells whether the unit still reported after the restart; the unit beside it means
  // something only when the flag is true.
  Result<std::pair<fleet::ManagedUnit, bool>> restarted;
  if (host.local) {
    restarted = hooks_.Local->RestartManagedUnit(bounded, unit);
  } else {
    // The restart and the reading back share one session and one 30-second limit, so the state
    // answered is the one seen after the restart.
    auto shown = RunOnNode(bounded, host.node, [&](fleet::Host& h) -> Result<std::string> {
      if (auto st = h.RestartUnit(bounded, unit); !st) return Fail(st.error());
      auto run = h.Run(bounded, fleet::ShowUnitScript(unit));
      if (!run.status) return Fail(run.status.error());
      return run.result.Stdout;
    });
    if (!shown) {
      restarted = Fail(shown.error());
    } else {
      auto units = fleet::ParseManagedUnits(*shown);
      // The script asks about one unit, so the first parsed entry is taken; no entry at all gives
      // false, which becomes the 404 below.
      restarted =
          units.empty() ? std::pair{fleet::ManagedUnit{}, false} : std::pair{units.front(), true};
    }
  }
  bounded.Cancel();
  if (!restarted) {
    return Resp(
        Internal(restarted.error().Wrap(fmt::format("restart {} on {}", unit, host.Name()))));
  }
  if (!restarted->second) {
    return Resp(NotFoundRefusal(
        fmt::format("unit {} on {} is no longer reporting as a managed unit after the restart",
                    unit, host.Name())));
  }
  // The audit entry points at the node's id; the control host has none, so its name takes that
  // place.
  return Audited<Resp>(ctx, Audit(), "deployment.restart", "node",
                       host.local ? std::string(kControlHost) : host.node.ID,
                       MapUnit(host.Name(), restarted->first));
}

}  // namespace steerd::handlers
