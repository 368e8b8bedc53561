// Starting a generation: slot, ports, files, unit.

#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "artifacts/install.h"
#include "core/id.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "naming/workload_instance.h"
#include "runtime/runner.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/owned.h"
#include "runtime/systemd/units.h"

namespace steerd::runtime {

// Brings one tenant workload up as a systemd unit and answers whether a running one already
// matches its spec. StartTenant resolves the release, builds a launch request from the spec and
// hands it to LaunchOnFreePorts, which picks ports, lets Launch write the unit's files and start
// it, and retries when a port was lost. AllocatePort reads the ports in use from unit metadata, so
// Launch must record each start, and each failed unit that would not stop, through NoteStarted.
// The port cursor and the pending candidates are shared under mu_. Seeding and purging act on a
// tenant's running workload and its stored blobs.
Result<std::string> NewRevisionID() {
  auto b = crypto::RandomBytes(16);
  if (!b) return Fail(b.error());
  std::string r = *b;
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xab turns
  // into 0x4b.
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the UUID variant: 0xff turns into 0xbf, so this
  // group starts with 8, 9, a or b.
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  const std::string h = crypto::HexEncode(r);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

namespace {

// Adds no quoting, so the boundary between two arguments is just a space in the result. Launch
// runs ValidArgs over the words before it joins them.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// Tests by really binding and listening on loopback, then closing again, so the answer holds only
// for that moment. A socket that cannot be created also counts as not free.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Tries of one candidate start whose port another process took meanwhile.
constexpr int kCandidatePortAttempts = 3;

// Stands in for the real listen arguments when fingerprinting. With the ports fixed at 0, two
// starts of the same spec on different ports get the same fingerprint.
const std::vector<std::string> kPortFreeArgs = {"-listen", "127.0.0.1:0", "-metrics-listen",
                                                "127.0.0.1:0"};

}  // namespace

WorkloadConfig SystemdNodeRunner::ConfigFor(const reconcile::TenantSpec& spec) const {
  WorkloadConfig c;
  c.BlobDir = spec.BlobRef;
  c.AddressDatasetDir = std::string(TrimSpace(s_.AddressDatasetDir));
  c.SignDir = std::string(TrimSpace(s_.SignDir));
  c.AI = s_.AI;
  c.ExtraEnv = s_.ExtraEnv;
  c.ExtraConfig = s_.ExtraConfig;
  return c;
}

// Covers the arguments, environment, INI and template body. The template is taken for the first
// slot whichever slot the unit runs in, so StartTenant and TenantOnImage compute comparable
// values.
Result<std::string> SystemdNodeRunner::RuntimeFingerprint(const reconcile::TenantSpec& spec) const {
  auto cfg = ConfigFor(spec);
  auto unit = Template("tenant", kSlots[0]);
  if (!unit) return Fail(unit.error());
  auto ini = cfg.INI(spec);
  if (!ini) return Fail(ini.error());
  return WorkloadRuntimeFingerprint(kPortFreeArgs, cfg.Env(spec), *ini, {unit->second});
}

// Everything that can be refused is checked before the first instance file is written, so those
// failures leave no such files behind. Only a failed start fills in failure; after an earlier
// error it keeps the caller's values, which LaunchOnFreePorts reads as no reason to retry.
Result<std::pair<std::string, systemd::UnitMetadata>> SystemdNodeRunner::Launch(
    const Context& ctx, const LaunchRequest& req, LaunchFailure* failure) {
  auto slot = FreeSlot(ctx, req.kind, req.instance);
  if (!slot) return Fail(slot.error());
  auto tmpl = Template(req.kind, *slot);
  if (!tmpl) return Fail(tmpl.error());
  if (auto s = EnsureTemplate(ctx, tmpl->first, tmpl->second); !s) return Fail(s.error());
  const std::string unit = systemd::InstanceUnit(tmpl->first, req.instance);

  std::vector<std::string> args = req.arguments;
  if (!req.configuration.empty()) {
    args.push_back("--config");
    args.push_back(ConfigArg(unit));
  }
  std::vector<std::string> checked = {req.executable};
  checked.insert(checked.end(), args.begin(), args.end());
  if (auto s = systemd::ValidArgs(checked); !s) return Fail(s.error());

  std::vector<std::string> env = req.environment;
  env.push_back("WORKLOAD_EXE=" + req.executable);
  env.push_back("WORKLOAD_ARGS=" + Joined(args));
  auto env_text = systemd::EncodeEnvFile(env);
  if (!env_text) return Fail(env_text.error());

  systemd::UnitMetadata meta = req.metadata;
  meta.started = NowMillis();
  const std::string meta_json = meta.Json();

  // The INI file is written even when the configuration is empty; the unit then just gets no
  // --config argument. All three must be in place before the start command runs.
  const std::pair<std::string, const std::string*> files[] = {{EnvPath(unit), &*env_text},
                                                              {IniPath(unit), &req.configuration},
                                                              {MetaPath(unit), &meta_json}};
  for (const auto& [path, bytes] : files) {
    if (auto s = systemd::WriteOwned(path, *bytes); !s) {
      (void)RemoveInstanceFiles(unit);
      return Wrap(s.error(), req.action + " " + unit);
    }
  }

  if (auto r = Run(ctx, ManagerCmd({"start", unit})); !r) {
    // The caller's cancellation must not cut the clean-up short.
    auto stopped =
        StopUnit(Context::WithTimeout(Context::Background(), std::chrono::seconds(90)), unit);
    // A unit that would not stop keeps its files, and with them its ports.
    if (!stopped) NoteStarted(unit, meta);
    // The unit counts as gone only if StopUnit succeeded. Otherwise it may hold the ports itself,
    // and a busy port would prove nothing about another process.
    if (failure) *failure = {unit, stopped.has_value()};
    return Wrap(r.error(), req.action + " " + unit);
  }
  // Within a pass this puts the new unit's ports into the listing, so the next AllocatePort sees
  // them as reserved without asking systemd again.
  NoteStarted(unit, meta);
  return std::pair{unit, meta};
}

// Searches round the range from the cursor, skipping ports named in any listed unit's metadata,
// even if nothing listens there now, and then ports that cannot be bound. In 8100 to 8999 with the
// cursor at 899, it tries 8999 first and then wraps to 8100.
Result<int> SystemdNodeRunner::AllocatePort(const Context& ctx) {
  // Each bound falls back on its own: a low of 9500 with no high set gives 9500 to 8999, which is
  // refused as empty.
  const int low = s_.PortRangeLow > 0 ? s_.PortRangeLow : 8100;
  const int high = s_.PortRangeHigh > 0 ? s_.PortRangeHigh : 8999;
  if (high < low) return Fail(fmt::format("workload port range {}-{} is empty", low, high));
  auto units = UnitsMatching(ctx, AllUnitGlob());
  if (!units) return Fail(units.error());
  std::vector<int> reserved;
  for (const auto& u : **units) {
    reserved.push_back(u.meta.port);
    reserved.push_back(u.meta.metrics_port);
  }
  const int count = high - low + 1;
  int cursor;
  {
    std::lock_guard lock(mu_);
    cursor = cursor_;
  }
  if (cursor < 0 || cursor >= count) cursor = 0;
  for (int i = 0; i < count; i++) {
    const int offset = (cursor + i) % count;
    const int port = low + offset;
    if (std::find(reserved.begin(), reserved.end(), port) != reserved.end()) continue;
    if (!PortFree(port)) continue;
    std::lock_guard lock(mu_);
    // Moving past the port just given makes the next call start at the following one. A launch
    // needs this for its second port, since no unit lists the first yet.
    cursor_ = (offset + 1) % count;
    return port;
  }
  return Fail(fmt::format("no free workload port in {}-{}", low, high));
}

// Returns a copy, so the caller holds nothing that a later start could change outside the lock.
std::optional<RuntimeCandidate> SystemdNodeRunner::Candidate(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(tenant_id);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

Result<std::pair<std::string, systemd::UnitMetadata>> SystemdNodeRunner::LaunchOnFreePorts(
    const Context& ctx, LaunchRequest& req, int ports, const PortPlacer& place) {
  // A port is found free only a moment before the unit binds it; another
  // process may take it in between, and the unit then fails to start. Such a
  // start is tried again on other ports rather than failing.
  for (int attempt = 1;; attempt++) {
    std::vector<int> chosen;
    for (int i = 0; i < ports; i++) {
      auto port = AllocatePort(ctx);
      if (!port) return Fail(port.error());
      chosen.push_back(*port);
    }
    // The same request is reused on every attempt, so place must replace the previous ports rather
    // than append to them.
    if (auto placed = place(req, chosen); !placed) return Fail(placed.error());
    LaunchFailure failure;
    auto launched = Launch(ctx, req, &failure);
    if (launched) return launched;
    // Once the failed unit is gone, a port still held is another process's.
    int taken = 0;
    if (failure.start_failed_unit_gone) {
      for (int p : chosen) {
        if (taken == 0 && !PortFree(p)) taken = p;
      }
    }
    // Zero means no chosen port is held, so the start failed for some other reason and new ports
    // would not help. The launch's own error is returned, also after the third attempt or once the
    // context is done.
    if (taken == 0 || attempt == kCandidatePortAttempts || ctx.Done()) return launched;
    Log(
        fmt::format("reconcile: {} {}: port {} was taken before the unit bound it; "
                    "trying other ports",
                    req.action, failure.unit, taken));
  }
}

Result<std::string> SystemdNodeRunner::StartTenant(const Context& ctx,
                                                   const reconcile::TenantSpec& spec) {
  auto release = Release(ctx, spec.DesiredImage);
  if (!release) return Fail(release.error());
  auto revision = NewRevisionID();
  if (!revision) return Fail(revision.error());
  const auto cfg = ConfigFor(spec);
  auto fingerprint = RuntimeFingerprint(spec);
  if (!fingerprint) return Fail(fingerprint.error());
  auto ini = cfg.INI(spec);
  if (!ini) return Fail(ini.error());
  LaunchRequest req;
  req.kind = "tenant";
  req.instance = naming::WorkloadInstance(spec.Slug);
  req.executable =
      (std::filesystem::path(release->path) / "bin" / release->release.component).string();
  req.environment = cfg.Env(spec);
  req.configuration = *ini;
  req.action = "start candidate";
  auto& m = req.metadata;
  m.tenant_id = spec.TenantID;
  m.slug = spec.Slug;
  // This kind only labels the metadata; the template kind above stays "tenant" whatever the spec
  // says.
  m.kind = spec.Kind.empty() ? "tenant" : spec.Kind;
  m.revision = *revision;
  m.digest = release->release.sha256;
  m.version = release->release.version;
  m.release = release->path;
  m.runtime = *fingerprint;
  auto launched = LaunchOnFreePorts(ctx, req, 2, [](LaunchRequest& r, const std::vector<int>& p) {
    r.arguments = {"-listen", ListenAddr(p[0]), "-metrics-listen", ListenAddr(p[1])};
    r.metadata.port = p[0];
    r.metadata.metrics_port = p[1];
    return Status{};
  });
  if (!launched) return Fail(launched.error());
  const auto& [unit, meta] = *launched;
  {
    std::lock_guard lock(mu_);
    // Replaces an earlier candidate of the same tenant. The unit name serves as both container
    // name and id, and the release's sha256 as the image id.
    pending_[spec.TenantID] = RuntimeCandidate{
        spec.TenantID, spec.Slug, *revision, unit, unit, release->release.sha256, meta.Endpoint()};
  }
  Log(fmt::format("reconcile: started candidate {} release={} digest={} endpoint={}", unit,
                  release->release.version, release->release.sha256, meta.Endpoint()));
  return spec.DesiredImage;
}

Result<bool> SystemdNodeRunner::TenantOnImage(const Context& ctx,
                                              const reconcile::TenantSpec& spec) {
  auto release = Release(ctx, spec.DesiredImage);
  if (!release) return Fail(release.error());
  auto units = UnitsMatching(ctx, UnitGlob());
  if (!units) return Fail(units.error());
  auto fingerprint = RuntimeFingerprint(spec);
  if (!fingerprint) return Fail(fingerprint.error());
  // The digest alone would miss a changed configuration, so the fingerprint recorded at start must
  // match as well. A unit that is not running does not count.
  for (const auto& u : **units) {
    if (u.Running() && u.meta.slug == spec.Slug && u.meta.digest == release->release.sha256 &&
        u.meta.runtime == *fingerprint) {
      return true;
    }
  }
  return false;
}

Status SystemdNodeRunner::Seed(const Context& ctx, const std::string& slug) {
  auto unit = NewestFor(ctx, [&](const systemd::UnitMetadata& m) { return m.slug == slug; });
  if (!unit) return Fail(unit.error());
  if (!*unit) return Fail("no running workload for slug " + slug);
  const auto& u = **unit;
  auto entries = systemd::ReadEnvFile(EnvPath(u.name));
  if (!entries) return Wrap(entries.error(), "read workload env for " + slug);
  systemd::Command cmd;
  // The binary comes from the release the running unit was started from, not from the currently
  // desired one.
  cmd.path = (std::filesystem::path(u.meta.release) / "bin" / "vyrd").string();
  cmd.args = {"seed", "-base-url", "http://" + u.meta.Endpoint(), "-force"};
  if (!s_.SeedScale.empty()) {
    cmd.args.push_back("-scale");
    cmd.args.push_back(s_.SeedScale);
  }
  std::vector<std::string> env;
  // The workload's own environment is passed on, except HOME and PATH, which are dropped so that
  // the fixed values below are the only ones.
  for (auto& e : *entries) {
    if (!e.starts_with("HOME=") && !e.starts_with("PATH=")) env.push_back(std::move(e));
  }
  env.push_back("HOME=/");
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  cmd.env = std::move(env);
  cmd.stdout_sink = [](std::string_view) -> Status { return {}; };
  if (!s_.Commander) return Fail("systemd commander is not configured");
  auto r = s_.Commander->Run(ctx, cmd);
  if (!r) return Fail(r.error());
  return {};
}

Status SystemdNodeRunner::PurgeStorage(const Context& ctx, const std::string& slug) {
  auto tmpl = Template("purge", "");
  if (!tmpl) return Fail(tmpl.error());
  if (auto s = EnsureTemplate(ctx, tmpl->first, tmpl->second); !s) return s;
  const std::string unit = systemd::InstanceUnit(tmpl->first, naming::WorkloadInstance(slug));
  // A failed purge unit would stay in systemd's failed state, so it is reset under a context of
  // its own that the caller's cancellation cannot cut short. The reset's result is ignored and the
  // start's error is reported.
  if (auto r = Run(ctx, ManagerCmd({"start", unit})); !r) {
    (void)Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)),
              ManagerCmd({"reset-failed", unit}));
    return Wrap(r.error(), "purge storage of " + slug);
  }
  return {};
}

}  // namespace steerd::runtime
