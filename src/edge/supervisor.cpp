/*
 * Reconciles one Caddy process under systemd. Ensure first settles the config and credentials
 * files on disk, then hashes the command, properties and DNS settings into a fingerprint and
 * compares it with the units already there. A matching active unit is kept; otherwise the old ones
 * are stopped before a new one is started and polled until active. No state is held between calls:
 * the fingerprint travels in the unit's description and comes back through the unit listing.
 */
#include "edge/supervisor.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/id.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "edge/blocks.h"
#include "edge/files.h"
#include "runtime/systemd/envfile.h"
#include "runtime/systemd/metadata.h"
#include "runtime/systemd/owned.h"

namespace steerd::edge {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kService = "caddy";

// An empty dir gives just the name, a relative path, so Ensure checks Enabled before it touches a
// path built here.
std::string Joined(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(std::string(dir)) / std::string(name)).string();
}

// A new random (version 4) UUID in canonical text.
Result<std::string> RandomUUID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  // Byte 6 takes version 4 in its high half and byte 8 the variant bits 10 at its top, as the UUID
  // format demands: 0xab becomes 0x4b in byte 6 and stays 0xab in byte 8.
  b[6] = char((b[6] & 0x0f) | 0x40);
  b[8] = char((b[8] & 0x3f) | 0x80);
  std::string hex = crypto::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

bool CaddySupervisor::Enabled() const { return !DirPath().empty(); }

std::string CaddySupervisor::DirPath() const { return std::string(TrimSpace(o_.Dir)); }

std::string CaddySupervisor::ConfigFile() const {
  std::string_view p = TrimSpace(o_.ConfigPath);
  return p.empty() ? Joined(DirPath(), "caddy.json") : std::string(p);
}

std::string CaddySupervisor::Socket() const {
  std::string_view p = TrimSpace(o_.AdminSocket);
  return p.empty() ? Joined(DirPath(), "admin.sock") : std::string(p);
}

std::string CaddySupervisor::Program() const {
  std::string_view b = TrimSpace(o_.Binary);
  return b.empty() ? std::string(kService) : std::string(b);
}

// Names the units and their syslog identifier. It must go on starting with the prefix and
// "-edge-", because Ensure finds earlier units by that pattern.
std::string CaddySupervisor::Stem() const {
  std::string_view p = TrimSpace(o_.UnitPrefix);
  return fmt::format("{}-edge-caddy", p.empty() ? "vyr" : p);
}

std::vector<std::string> CaddySupervisor::Command() const {
  return {"run", "--config", ConfigFile()};
}

// The list is part of the fingerprint, so adding, dropping or reordering an entry makes the next
// Ensure replace a running edge. With Type=notify the unit turns active once the process reports
// itself ready, which is what WaitActive waits for. In user scope home directories stay readable,
// since ProtectHome=yes would hide a config or Dir kept there.
std::vector<std::string> CaddySupervisor::UnitProperties() const {
  const std::string dir = DirPath();
  std::vector<std::string> p = {
      "--property=Type=notify",
      "--property=Restart=always",
      "--property=RestartSec=2",
      "--property=TimeoutStartSec=30",
      "--property=KillMode=mixed",
      "--property=SyslogIdentifier=" + Stem(),
      "--setenv=XDG_DATA_HOME=" + Joined(dir, "data"),
      "--setenv=XDG_CONFIG_HOME=" + Joined(dir, "config"),
      o_.Scope == "user" ? "--property=ProtectHome=read-only" : "--property=ProtectHome=yes",
      "--property=NoNewPrivileges=yes",
      "--property=PrivateTmp=yes",
      "--property=ProtectSystem=strict",
      "--property=ProtectProc=invisible",
      "--property=ProtectControlGroups=yes",
      "--property=ProtectKernelTunables=yes",
      "--property=ProtectKernelModules=yes",
      "--property=ProtectKernelLogs=yes",
      "--property=ProtectClock=yes",
      "--property=RestrictSUIDSGID=yes",
      "--property=RestrictRealtime=yes",
      "--property=LockPersonality=yes",
  };
  // ProtectSystem=strict makes the file system read-only, so without this exception the edge could
  // not write below Dir.
  if (!dir.empty()) p.push_back("--property=ReadWritePaths=" + dir);
  // systemd does not start a unit whose EnvironmentFile is missing, so SyncCredentials has to run
  // before the unit is started.
  if (o_.Dns.Complete()) p.push_back("--property=EnvironmentFile=" + CredentialsFile());
  return p;
}

std::string CaddySupervisor::CredentialsFile() const {
  return Joined(Joined(DirPath(), "credentials"), "caddy.env");
}

// Hashes the JSON text, whose keys stay in insertion order, so equal settings give equal digests.
// It covers the config file's path but not its content: a document changed on disk starts no new
// unit.
std::string CaddySupervisor::Fingerprint() const {
  ordered_json doc = {{"args", Command()},
                      {"env", ordered_json::array()},
                      {"config", Program()},
                      {"unit", UnitProperties()}};
  // Changed settings must reach a running edge, which reads its environment
  // only when it starts.
  if (o_.Dns.Complete()) {
    std::string entries;
    for (const auto& e : o_.Dns.Entries()) entries += e + "\n";
    doc["credentials"] = crypto::HexEncode(crypto::HmacSha256(o_.FingerprintKey, entries));
  }
  return crypto::HexEncode(crypto::Sha256(doc.dump()));
}

std::vector<std::string> CaddySupervisor::Systemctl(std::vector<std::string> args) const {
  if (o_.Scope == "user") args.insert(args.begin(), "--user");
  return args;
}

Status CaddySupervisor::Ensure(const Context& ctx) {
  if (!Enabled()) return {};
  if (auto s = Seed(); !s) return s;
  // Runs even when a unit is then kept, so that a later restart by systemd finds the file in
  // order.
  if (auto s = SyncCredentials(); !s) return s;
  const std::string fingerprint = Fingerprint();
  auto units =
      o_.Units->List(ctx, fmt::format("{}-edge-*.service", TrimSpace(o_.UnitPrefix).empty()
                                                               ? std::string_view("vyr")
                                                               : TrimSpace(o_.UnitPrefix)));
  if (!units) return std::unexpected(units.error());
  bool kept = false;
  for (const auto& u : *units) {
    // One match is enough: a second active unit with the same fingerprint is stopped, and so is a
    // matching one that is still activating or has failed. A stop that fails ends the pass, so no
    // new edge is started beside an old one.
    if (!kept && u.ActiveState == "active" && u.Service == kService && u.Runtime == fingerprint) {
      kept = true;
      continue;
    }
    if (auto s = Stop(ctx, u.Name); !s) return s;
  }
  if (kept) return {};

  auto uuid = RandomUUID();
  if (!uuid) return Wrap(uuid.error(), "new edge caddy revision");
  const std::string revision = *uuid;
  std::string suffix = revision;
  std::erase(suffix, '-');
  // Twelve hex digits of the revision give each start a fresh name: 3f2a9c10-7b4e-... becomes
  // vyr-edge-caddy-r-3f2a9c107b4e.service under the default prefix.
  const std::string unit = fmt::format("{}-r-{}.service", Stem(), suffix.substr(0, 12));
  runtime::systemd::UnitMetadata meta;
  meta.kind = "edge";
  meta.service = std::string(kService);
  meta.revision = revision;
  meta.runtime = fingerprint;
  meta.started = NowMillis();
  std::vector<std::string> args;
  if (o_.Scope == "user") args.push_back("--user");
  args.push_back("--collect");
  args.push_back("--unit=" + unit);
  // The next pass reads the service and fingerprint back from this description; without them it
  // would stop and replace the unit every time.
  args.push_back("--description=" + meta.Encode());
  for (auto& p : UnitProperties()) args.push_back(std::move(p));
  // Ends systemd-run's own options, so that --config goes to the edge program.
  args.push_back("--");
  args.push_back(Program());
  for (auto& a : Command()) args.push_back(std::move(a));
  if (auto s = o_.Units->Run(ctx, "systemd-run", args); !s) {
    return Wrap(s.error(), fmt::format("start edge caddy {}", unit));
  }
  if (auto wait = WaitActive(ctx, unit); !wait) {
    // A half-started unit must not outlive a pass that was cut short.
    auto stop_ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto stopped = Stop(stop_ctx, unit);
    if (stopped) return wait;
    return Fail(Error::Join({wait.error(), stopped.error()}));
  }
  if (o_.Logger) o_.Logger(fmt::format("reconcile: started edge caddy {} dir={}", unit, DirPath()));
  return {};
}

Status CaddySupervisor::Seed() const {
  const std::string dir = DirPath();
  if (auto s = CreateDirs(dir, 0750); !s) return s;
  const std::string config = ConfigFile();
  struct stat st {};
  // An existing file is the last document loaded: the edge restarts on it.
  if (::stat(config.c_str(), &st) == 0) return {};
  if (auto s = Publish(config, CaddyBootstrap(Socket(), dir), 0640); !s) {
    return Wrap(s.error(), "seed " + config);
  }
  return {};
}

namespace {

// Why the file on disk is not the owner-only copy of body, or nothing when it
// is.
std::optional<std::string> CredentialsFault(const std::string& path, const std::string& body) {
  struct stat st {};
  // lstat looks at the entry itself: on Linux a symbolic link shows mode 0777 and so counts as a
  // fault even if its target is right.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "there was none" : std::string(std::strerror(errno));
  }
  auto current = ReadWhole(path);
  if (!current) return current.error().Message();
  if (*current != body) return "the settings changed";
  if (auto owned = runtime::systemd::CheckOwned(path); !owned) return owned.error().Message();
  // The file is read only by the edge's manager, which runs as this user.
  if (const mode_t mode = st.st_mode & 07777; mode != 0600) {
    return fmt::format("mode {:04o} is not 0600", mode);
  }
  return std::nullopt;
}

}  // namespace

Status CaddySupervisor::SyncCredentials() const {
  const std::string path = CredentialsFile();
  if (!o_.Dns.Complete()) {
    // Settings taken out of the configuration leave no copy behind.
    if (::unlink(path.c_str()) != 0) {
      // An absent file or directory is success and logs nothing, so passes without DNS settings
      // stay quiet.
      if (errno == ENOENT) return {};
      return Fail(Error(std::strerror(errno)).Wrap("remove " + path));
    }
    if (o_.Logger) {
      o_.Logger(fmt::format(
          "reconcile: removed edge credentials {}: the DNS settings are incomplete", path));
    }
    return {};
  }
  auto body = runtime::systemd::EncodeEnvFile(o_.Dns.Entries());
  if (!body) return Wrap(body.error(), "edge credentials");
  // A mode, owner or link changed on disk is set right with the same
  // content: a new file replaces whatever stands at the path.
  auto fault = CredentialsFault(path, *body);
  if (!fault) return {};
  if (auto s = runtime::systemd::WriteOwned(path, *body); !s) {
    return Wrap(s.error(), "edge credentials");
  }
  if (o_.Logger) o_.Logger(fmt::format("reconcile: wrote edge credentials {}: {}", path, *fault));
  return {};
}

// Only the stop decides the result; reset-failed may find the unit already unloaded, so its error
// is dropped.
Status CaddySupervisor::Stop(const Context& ctx, const std::string& unit) const {
  if (auto s = o_.Units->Run(ctx, "systemctl", Systemctl({"stop", unit})); !s) {
    return Wrap(s.error(), fmt::format("stop edge caddy {}", unit));
  }
  // Started with --collect, the unit leaves no trace either way.
  (void)o_.Units->Run(ctx, "systemctl", Systemctl({"reset-failed", unit}));
  return {};
}

// Asks once before looking at the deadline, so even a zero StartTimeout gets one query. A failed
// unit is polled on like one still starting, as Restart=always may yet bring it up. The defaults
// allow about 120 queries in 30 seconds.
Status CaddySupervisor::WaitActive(const Context& ctx, const std::string& unit) const {
  const auto deadline = std::chrono::steady_clock::now() + o_.StartTimeout;
  for (;;) {
    auto state = o_.Units->ActiveState(ctx, unit);
    if (!state) return std::unexpected(state.error());
    if (*state == "active") return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(
          fmt::format("edge caddy unit {} is {}, not active", unit, state->value_or("gone")));
    }
    // A sleep cut short means the context has ended; Ensure then stops the unit under a context of
    // its own.
    if (!ctx.SleepFor(o_.Poll)) return Fail(*ctx.Err());
  }
}

}  // namespace steerd::edge
