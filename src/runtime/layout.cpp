// Settings, host layout, unit templates and slots of the workload runner.

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "hostfiles/bundle.h"
#include "runtime/runner.h"
#include "runtime/systemd/managed_units.h"
#include "runtime/systemd/units.h"

namespace steerd::runtime {
namespace fs = std::filesystem;

namespace {

// The search goes on after the inserted text, so a replacement that itself contains from is not
// replaced again and the loop ends: "a" to "aa" turns "ba" into "baa".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// An unset variable and a blank one both give the empty string, so callers need only one test for
// their fallback.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// $HOME joined with rel; relative to the working directory without a home.
std::string HomeJoin(std::string_view rel) {
  auto home = EnvOr("HOME");
  return home.empty() ? std::string(rel) : (fs::path(home) / rel).string();
}

// Gives nullopt when the file cannot be opened or read; an empty file gives an empty string, which
// callers can tell apart from a missing one.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The 8 is the length of ".service". A name without that suffix is kept whole, so both spellings
// of a unit lead to the same files.
std::string UnitStem(std::string_view unit) {
  if (unit.ends_with(".service")) unit.remove_suffix(8);
  return std::string(unit);
}

}  // namespace

SystemdNodeRunner::SystemdNodeRunner(Settings s) : s_(std::move(s)) {}

void SystemdNodeRunner::Log(std::string_view line) const {
  if (s_.Logger) s_.Logger(line);
}

bool SystemdNodeRunner::UserScope() const { return systemd::IsUserScope(s_.Scope); }

std::string SystemdNodeRunner::Prefix() const { return systemd::WorkloadPrefix(s_.Prefix); }

std::string SystemdNodeRunner::StateRoot() const {
  auto r = TrimSpace(s_.StateRoot);
  return r.empty() ? "/var/lib/vyr/workloads" : std::string(r);
}

std::chrono::nanoseconds SystemdNodeRunner::ReadyTimeout() const {
  return s_.ReadyTimeout > std::chrono::nanoseconds::zero() ? s_.ReadyTimeout
                                                            : std::chrono::seconds(30);
}

std::string SystemdNodeRunner::AllUnitGlob() const { return Prefix() + "-*.service"; }
std::string SystemdNodeRunner::UnitGlob() const { return Prefix() + "-tenant-*@*.service"; }

std::string SystemdNodeRunner::StateBase() const {
  if (!UserScope()) return "/var/lib";
  if (auto x = EnvOr("XDG_STATE_HOME"); !x.empty()) return x;
  return HomeJoin(".local/state");
}

std::string SystemdNodeRunner::BlobRoot() const {
  // In the user scope blobs live where the user manager puts a unit's state
  // directory, which is not the state base on every systemd release.
  std::string base = StateBase();
  // A base given in the settings wins. Failing that, a pending one is waited for, as get() blocks
  // until its value is there, and a blank answer leaves StateBase() in use.
  if (UserScope() && !TrimSpace(s_.UserStateDirectoryBase).empty()) {
    base = std::string(TrimSpace(s_.UserStateDirectoryBase));
  } else if (UserScope() && s_.UserStateDirectoryBaseLater.valid() &&
             !TrimSpace(s_.UserStateDirectoryBaseLater.get()).empty()) {
    base = std::string(TrimSpace(s_.UserStateDirectoryBaseLater.get()));
  }
  // With the base "/var/lib" and the prefix "vyr" this is "/var/lib/vyr-tenants", the path the
  // embedded units name and UserScopeUnit replaces.
  return (fs::path(base) / (Prefix() + "-tenants")).string();
}

std::string SystemdNodeRunner::CredentialsDir() const {
  if (!UserScope()) return "/var/lib/vyr/private/credentials";
  return (fs::path(StateBase()) / (Prefix() + "-credentials")).string();
}

std::string SystemdNodeRunner::TemplateDir() const {
  if (!UserScope()) {
    auto d = TrimSpace(s_.SystemUnitDir);
    return d.empty() ? "/etc/systemd/system" : std::string(d);
  }
  if (auto x = EnvOr("XDG_CONFIG_HOME"); !x.empty()) return (fs::path(x) / "systemd/user").string();
  return HomeJoin(".config/systemd/user");
}

// An instance has up to three files sharing the unit's stem: .env and .ini in the credentials
// directory and .json under the state root. RemoveInstanceFiles and HasInstanceFiles go by the
// same three paths, so a new kind of file has to be added there too.
std::string SystemdNodeRunner::EnvPath(std::string_view unit) const {
  return CredentialsDir() + "/" + UnitStem(unit) + ".env";
}
std::string SystemdNodeRunner::IniPath(std::string_view unit) const {
  return CredentialsDir() + "/" + UnitStem(unit) + ".ini";
}
std::string SystemdNodeRunner::MetaPath(std::string_view unit) const {
  return StateRoot() + "/" + UnitStem(unit) + ".json";
}
// In the system scope systemd puts a unit's loaded credentials in this directory under /run.
// UserScopeUnit drops the LoadCredential lines, so a user unit is pointed at the .ini itself.
std::string SystemdNodeRunner::ConfigArg(std::string_view unit) const {
  if (UserScope()) return IniPath(unit);
  return "/run/credentials/" + std::string(unit) + "/config.ini";
}

// Returns the template's file name and body. The slots of a kind share one embedded body and
// differ in name only: kind "tenant" with slot "a" gives "vyr-tenant-a@.service", read from
// "units/vyr-tenant@.service".
Result<std::pair<std::string, std::string>> SystemdNodeRunner::Template(
    std::string_view kind, std::string_view slot) const {
  std::string name =
      "vyr-" + std::string(kind) + (slot.empty() ? "" : "-" + std::string(slot)) + "@.service";
  auto body = hostfiles::Bundle().Read("units/vyr-" + std::string(kind) + "@.service");
  if (!body) return Fail(body.error());
  if (!UserScope()) return std::pair{name, std::string(*body)};
  // Cuts the leading "vyr" (3 characters) and puts the runner's prefix in its place: "dev" makes
  // "dev-tenant-a@.service".
  name = Prefix() + name.substr(3);
  return std::pair{name, UserScopeUnit(*body)};
}

// Adapts a system unit to a user manager, which runs units as its own user: lines that choose a
// user or groups are dropped, credentials are read in place, and the fixed host paths become those
// of this runner.
std::string SystemdNodeRunner::UserScopeUnit(std::string_view body) const {
  std::string out;
  bool first = true;
  while (true) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    const bool dropped = line.starts_with("DynamicUser=") || line.starts_with("User=") ||
                         line.starts_with("SupplementaryGroups=") ||
                         line.starts_with("LoadCredential=");
    if (!dropped) {
      // The newline goes before each kept line but the first, so a dropped line leaves no gap and
      // a final newline in the body survives.
      if (!first) out.push_back('\n');
      // With "yes" the home directory would be hidden from the unit, and the default user-scope
      // paths lie under it; read-only keeps them visible.
      out.append(line == "ProtectHome=yes" ? "ProtectHome=read-only" : line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  out = ReplaceAll(out, "/var/lib/vyr/private/credentials", CredentialsDir());
  out = ReplaceAll(out, "/var/lib/vyr-tenants", BlobRoot());
  // StateDirectory holds a name relative to the manager's state base, not a full path, so the
  // replacement of "/var/lib/vyr-tenants" does not reach it.
  return ReplaceAll(out, "StateDirectory=vyr-tenants/", "StateDirectory=" + Prefix() + "-tenants/");
}

// Lines setting PATH are left out on both sides, so an installed template that differs only in
// them still matches.
bool UnitBodyMatches(std::string_view installed, std::string_view wanted) {
  return StripNixPath(installed) == StripNixPath(wanted);
}

// Drops whole lines and keeps the others in order: "A", "Environment=PATH=/x", "B" becomes "A",
// "B".
std::string StripNixPath(std::string_view body) {
  std::string out;
  bool first = true;
  while (true) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.starts_with("Environment=PATH=")) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

// In the user scope the template is written when it differs and the manager reloaded; in the
// system scope nothing is written, and a missing or differing template is an error for the
// operator to settle.
Status SystemdNodeRunner::EnsureTemplate(const Context& ctx, const std::string& name,
                                         const std::string& body) {
  const std::string dir = TemplateDir();
  const std::string path = dir + "/" + name;
  if (UserScope()) {
    if (auto have = ReadWhole(path); have && *have == body) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail("create " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0755);
    // Written beside its target, so that the rename stays within one file system and replaces the
    // template in one step; a reader sees the old body or the new one, never half of it.
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << body;
      // Closed before the test, since buffered data may be written only now and a full disk would
      // show up here.
      out.close();
      if (!out) {
        fs::remove(tmp, ec);
        return Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
      }
    }
    ::chmod(tmp.c_str(), 0644);
    fs::rename(tmp, path, ec);
    if (ec) {
      fs::remove(tmp, ec);
      return Fail(fmt::format("write {}: {}", path, ec.message()));
    }
    // systemd goes on using the unit definitions it has loaded until it is told to read them
    // again.
    if (auto r = Run(ctx, ManagerCmd({"daemon-reload"})); !r) {
      return Wrap(r.error(), "reload the user manager for " + name);
    }
    return {};
  }
  if (auto s = CheckHost(); !s) return s;
  auto have = ReadWhole(path);
  if (!have) return Fail(fmt::format("{}/{} is missing: {}", dir, name, kHostHint));
  if (!UnitBodyMatches(*have, body)) {
    return Fail(
        fmt::format("{}/{} differs from steerd's embedded template: {}", dir, name, kHostHint));
  }
  return {};
}

// Runs once per runner and keeps its outcome: a host setting changed afterwards is not noticed by
// this runner, whether the check passed or failed.
Status SystemdNodeRunner::CheckHost() {
  std::call_once(host_once_, [this] {
    const std::string root =
        TrimSpace(s_.ProcSysFs).empty() ? "/proc/sys/fs" : std::string(TrimSpace(s_.ProcSysFs));
    for (const char* name : {"protected_symlinks", "protected_hardlinks", "protected_regular"}) {
      auto v = ReadWhole(root + "/" + name);
      auto t = v ? TrimSpace(*v) : std::string_view();
      // Both 1 and 2 count as on. A setting that cannot be read counts as off, and the first one
      // off ends the check, so the error names just that one.
      if (!v || (t != "1" && t != "2")) {
        host_err_ = Error(fmt::format("fs.{} is off: {}", name, kHostHint));
        return;
      }
    }
  });
  if (host_err_) return Fail(*host_err_);
  return {};
}

// Returns the first slot, in the order of kSlots, whose unit for this instance is not running; a
// slot with a stopped unit counts as free. Nothing is reserved, so the answer holds only until
// another unit is started.
Result<std::string> SystemdNodeRunner::FreeSlot(const Context& ctx, std::string_view kind,
                                                std::string_view instance) {
  auto units = systemd::SystemdUnits(ctx, s_.Commander.get(), s_.Scope,
                                     fmt::format("{}-{}-*@{}.service", Prefix(), kind, instance));
  if (!units) return Fail(units.error());
  std::vector<std::string> running;
  for (const auto& u : *units) {
    if (u.Running()) running.push_back(u.name);
  }
  for (const auto& slot : kSlots) {
    auto t = Template(kind, slot);
    if (!t) return Fail(t.error());
    const std::string unit = systemd::InstanceUnit(t->first, instance);
    if (std::find(running.begin(), running.end(), unit) == running.end()) return slot;
  }
  // Reached only with a running unit in each slot, so one has to be stopped before a new
  // generation can start.
  return Fail(fmt::format("every {} slot for {} is running; prune before starting another", kind,
                          instance));
}

// Goes on after a file that cannot be removed and reports all such errors together. A file already
// gone is no error, so the call can be repeated.
Status SystemdNodeRunner::RemoveInstanceFiles(std::string_view unit) const {
  ErrorList errs;
  for (const auto& path : {EnvPath(unit), IniPath(unit), MetaPath(unit)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errs.Add(Error(fmt::format("remove {}: {}", path, std::strerror(errno))));
    }
  }
  return errs.Result();
}

// One file of the three is enough, so an instance whose removal stopped halfway is still found.
bool SystemdNodeRunner::HasInstanceFiles(std::string_view unit) const {
  for (const auto& path : {EnvPath(unit), IniPath(unit), MetaPath(unit)}) {
    // A file that cannot be looked at counts as there: its removal reports why.
    if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return true;
  }
  return false;
}

std::optional<systemd::UnitMetadata> SystemdNodeRunner::ReadMeta(std::string_view unit) const {
  auto text = ReadWhole(MetaPath(unit));
  if (!text) return std::nullopt;
  return systemd::ParseUnitMetadataJson(*text);
}

systemd::Command SystemdNodeRunner::ManagerCmd(std::vector<std::string> args) const {
  return systemd::SystemdCommand(s_.Scope, "systemctl", std::move(args));
}

Result<std::string> SystemdNodeRunner::Run(const Context& ctx, const systemd::Command& cmd) const {
  return systemd::RunSystemd(ctx, s_.Commander.get(), cmd);
}

Result<std::optional<systemd::UnitState>> SystemdNodeRunner::ShowUnit(const Context& ctx,
                                                                      std::string_view unit) const {
  return systemd::SystemdShowUnit(ctx, s_.Commander.get(), s_.Scope, unit);
}

}  // namespace steerd::runtime

namespace steerd::runtime {

// Finds where the user manager puts state directories by asking it: a transient unit with a
// StateDirectory of its own prints the STATE_DIRECTORY it was given, and the base is that path
// without the unit's directory name.
Result<std::string> ProbeUserStateDirectoryBase(const Context& ctx, systemd::Commander* commander,
                                                std::string_view prefix) {
  // The process id keeps probes of daemons running at the same time from sharing a directory.
  const std::string name = std::string(TrimSpace(prefix).empty() ? "vyr" : TrimSpace(prefix)) +
                           "-state-probe-" + std::to_string(::getpid());
  const auto probe = systemd::SystemdCommand(
      "user", "systemd-run",
      {"--wait", "--pipe", "--quiet", "--collect", "--property=StateDirectory=" + name,
       "/usr/bin/env", "printenv", "STATE_DIRECTORY"});
  // A user manager that has only just come up may not take a transient unit
  // yet; a short second and third try spare the fallback in that case.
  auto out = systemd::RunSystemd(ctx, commander, probe);
  // At most three tries in all, with 250 ms before the second and 500 ms before the third; an
  // ended context stops further ones.
  for (int attempt = 1; !out && attempt < 3 && !ctx.Done(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    out = systemd::RunSystemd(ctx, commander, probe);
  }
  if (!out) return Wrap(out.error(), "probe the user manager's state directory");
  auto dir = std::string(TrimSpace(*out));
  // The answer must be one absolute path ending in the probe's name. The directory removal and the
  // cut below both rely on this, and without it the length subtracted could exceed the string's.
  if (!dir.starts_with("/") || !dir.ends_with("/" + name)) {
    return Fail("probe the user manager's state directory: unexpected answer " + dir);
  }
  ::rmdir(dir.c_str());
  // The extra 1 is the slash before the name: "/s/vyr-state-probe-7" gives "/s".
  return dir.substr(0, dir.size() - name.size() - 1);
}

}  // namespace steerd::runtime
