/*
 * Turns operations on a node into shell commands and reads the result from the exit status or the
 * trimmed output. Everything goes through Exec; Answer adds the trimming for commands that reply
 * with text. InstallFile is the one path for writing file content, and InstallTree and
 * InstallCredential build on it. The installing operations return whether content changed, which
 * callers use to choose between restarting a unit and leaving it. Missing units and commands are
 * reported with a common root error that IsHostNotProvisioned can recognise.
 */
#include "fleet/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

constexpr std::string_view kNotProvisioned = "apply the host's Nix configuration from ops/nix";
constexpr std::string_view kUnitDir = "/etc/systemd/system";
// A multiple of 4, so every piece decodes on its own; keeps each command far
// below the node's argument length limit.
constexpr size_t kStagePiece = 24576;

std::string_view KindFlag(PathKind kind) {
  switch (kind) {
    case PathKind::kFile:
      return "-f";
    case PathKind::kDirectory:
      return "-d";
    case PathKind::kAny:
      break;
  }
  return "-e";
}

// The name must be relative: joining an absolute path would discard dir altogether.
std::string Join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().string();
}

std::string UnitPath(std::string_view unit) { return Join(kUnitDir, unit); }

std::string WithoutSpace(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t space = SpaceAt(text.substr(i));
    if (space > 0) {
      i += space;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// The template an instance ("name@instance.service") runs from unless a unit
// file of its own overrides it; empty for a unit that is no instance.
std::string TemplateOf(std::string_view unit) {
  const auto at = unit.find('@');
  const auto dot = unit.rfind('.');
  if (at == std::string_view::npos || dot == std::string_view::npos || at + 1 >= dot) return "";
  return std::string(unit.substr(0, at + 1)) + std::string(unit.substr(dot));
}

// A shell test that holds when the unit has no unit file to run from.
std::string LacksUnitFile(std::string_view unit) {
  std::string test = "[ ! -e " + ssh::ShellQuote(UnitPath(unit)) + " ]";
  if (auto tmpl = TemplateOf(unit); !tmpl.empty()) {
    test += " && [ ! -e " + ssh::ShellQuote(UnitPath(tmpl)) + " ]";
  }
  return test;
}

}  // namespace

Error HostNotProvisioned() { return Error(std::string(kNotProvisioned)); }

// Looks only at the innermost cause, so any amount of context may be wrapped around it. The
// message text is what identifies the error and must stay the same in both places.
bool IsHostNotProvisioned(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() == nullptr && e->Message() == kNotProvisioned) return true;
  }
  return false;
}

ssh::RunOutcome Host::Exec(const Context& ctx, const std::string& command) {
  // The explicit sh gives every command the same POSIX shell whatever the login shell is; quoting
  // hands the command over as one argument.
  return run_.Run(ctx, "sh -c " + ssh::ShellQuote(command));
}

ssh::RunOutcome Host::Run(const Context& ctx, const std::string& command) {
  return Exec(ctx, command);
}

Result<std::string> Host::Answer(const Context& ctx, const std::string& command) {
  auto out = Exec(ctx, command);
  if (!out.status) return Fail(out.status.error());
  return std::string(TrimSpace(out.result.Stdout));
}

Result<bool> Host::Exists(const Context& ctx, std::string_view path, PathKind kind) {
  auto answer = Answer(ctx, fmt::format("if [ {} {} ]; then echo yes; else echo no; fi",
                                        KindFlag(kind), ssh::ShellQuote(path)));
  if (!answer) return Wrap(answer.error(), fmt::format("test {} {}", KindFlag(kind), path));
  return *answer == "yes";
}

// The content travels as base64 because Answer trims white space, which would damage raw text. An
// absent file gives nullopt and an empty one an empty string. The word MISSING cannot be mistaken
// for content: it has 7 characters, and padded base64 comes in multiples of 4.
Result<std::optional<std::string>> Host::ReadFile(const Context& ctx, std::string_view path) {
  const std::string q = ssh::ShellQuote(path);
  auto answer =
      Answer(ctx, fmt::format("if [ -f {} ]; then base64 < {}; else echo MISSING; fi", q, q));
  if (!answer) return Wrap(answer.error(), fmt::format("read {}", path));
  if (*answer == "MISSING") return std::optional<std::string>();
  // base64 breaks its output into lines, so the line feeds inside must go before decoding.
  auto decoded = crypto::Base64Decode(WithoutSpace(*answer));
  if (!decoded) return Wrap(decoded.error(), fmt::format("decode {}", path));
  return std::optional<std::string>(std::move(*decoded));
}

// An absent file gives an empty string, which equals no hex digest, so InstallFile goes on to
// write it. The shasum branch serves nodes without sha256sum.
Result<std::string> Host::Sha256Of(const Context& ctx, std::string_view path) {
  const std::string q = ssh::ShellQuote(path);
  auto answer = Answer(
      ctx, fmt::format("if [ ! -f {0} ]; then echo ABSENT; elif command -v sha256sum >/dev/null "
                       "2>&1; then sha256sum {0} | cut -d' ' -f1; else shasum -a 256 {0} | cut "
                       "-d' ' -f1; fi",
                       q));
  if (!answer) return Wrap(answer.error(), fmt::format("digest {}", path));
  if (*answer == "ABSENT") return std::string();
  return std::move(*answer);
}

// The result tells whether the directory was absent before. mkdir and chmod run either way, so a
// corrected mode on an existing directory still returns false. The mode applies to the last
// directory only, not to parents made on the way.
Result<bool> Host::EnsureDir(const Context& ctx, const Dir& dir) {
  auto present = Exists(ctx, dir.Path, PathKind::kDirectory);
  if (!present) return Fail(present.error());
  std::string command = "mkdir -p " + ssh::ShellQuote(dir.Path);
  if (!dir.Mode.empty()) command += " && chmod " + dir.Mode + " " + ssh::ShellQuote(dir.Path);
  if (auto out = Exec(ctx, command); !out.status) {
    return Wrap(out.status.error(), fmt::format("ensure directory {}", dir.Path));
  }
  return !*present;
}

// Compares digests first and sends the body only when they differ. The parent directory must exist
// already.
Result<bool> Host::InstallFile(const Context& ctx, const File& file) {
  const std::string want = crypto::HexEncode(crypto::Sha256(file.Body));
  auto have = Sha256Of(ctx, file.Path);
  if (!have) return Fail(have.error());
  const std::string mode = file.Mode.empty() ? "0644" : file.Mode;
  const std::string target = ssh::ShellQuote(file.Path);
  // Equal content still gets its mode set again, but that is not reported as a change, so it
  // triggers no restart in callers.
  if (*have == want) {
    if (auto out = Exec(ctx, "chmod " + mode + " " + target); !out.status) {
      return Wrap(out.status.error(), fmt::format("fix up {}", file.Path));
    }
    return false;
  }

  std::filesystem::path path(file.Path);
  // Staged beside the target so that the final mv is a rename within one directory: readers see
  // the old file or the complete new one, never a part.
  const std::string staged = ssh::ShellQuote(
      (path.parent_path() / ("." + path.filename().string() + ".hostops.tmp")).string());
  const std::string encoded = crypto::Base64Encode(file.Body);
  size_t offset = 0;
  // The first piece truncates whatever an earlier failed run left, and later ones append. A body
  // of 40000 bytes encodes to 53336 characters and goes in three pieces; an empty body still runs
  // once, which creates the empty file.
  do {
    std::string_view piece = std::string_view(encoded).substr(offset, kStagePiece);
    // The staged file is private from its creation: the body may be a secret
    // whose final mode is applied only once it is complete.
    auto out =
        Exec(ctx, fmt::format("{}printf %s {} | base64 -d {} {}", offset == 0 ? "umask 077; " : "",
                              ssh::ShellQuote(piece), offset == 0 ? ">" : ">>", staged));
    if (!out.status) return Wrap(out.status.error(), fmt::format("stage {}", file.Path));
    offset += kStagePiece;
  } while (offset < encoded.size());

  // The mode is set before the rename, so the target never appears with the staging mode.
  if (auto out = Exec(ctx, "chmod " + mode + " " + staged + " && mv -f " + staged + " " + target);
      !out.status) {
    return Wrap(out.status.error(), fmt::format("install {}", file.Path));
  }
  return true;
}

// Installs the files below root at the same relative paths under destination. Directory entries
// are ignored, as parents are derived from the file paths, and files on the node that the tree
// lacks are left alone.
Result<bool> Host::InstallTree(const Context& ctx, const ssh::FileTree& tree, std::string_view root,
                               std::string_view destination, std::string_view mode) {
  auto entries = tree.Walk(root);
  if (!entries) return Wrap(entries.error(), fmt::format("walk {}", root));
  std::vector<std::string> files;
  for (const auto& entry : *entries) {
    if (entry.kind == ssh::TreeEntry::Kind::kFile) files.push_back(entry.path);
  }
  std::sort(files.begin(), files.end());
  const std::string dest_dir = std::filesystem::path(destination).lexically_normal().string();
  bool changed = false;
  for (const auto& path : files) {
    auto body = tree.Read(path);
    if (!body) return Fail(body.error());
    std::string_view rel = path;
    if (rel.starts_with(root)) rel.remove_prefix(root.size());
    // A leading slash left here would make the rest absolute and Join would drop the destination.
    // With root "a/b", the path "a/b/c/d.json" becomes "c/d.json".
    if (rel.starts_with('/')) rel.remove_prefix(1);
    const std::string target = Join(destination, rel);
    const std::string dir = std::filesystem::path(target).parent_path().string();
    // The destination itself is not created for files directly in it; the caller provides it, as
    // ObsGrafanaConfig does for the dashboards.
    if (dir != dest_dir) {
      if (auto made = EnsureDir(ctx, Dir{dir, ""}); !made) return Fail(made.error());
    }
    auto installed = InstallFile(ctx, File{target, std::move(*body), std::string(mode)});
    if (!installed) return Fail(installed.error());
    changed = changed || *installed;
  }
  return changed;
}

// The pattern is put into the command unquoted so that the shell can expand globs. Callers must
// quote every literal part themselves, as Remove does for a whole path. Removal is recursive, and
// the answer tells whether anything matched.
Result<bool> Host::RemovePattern(const Context& ctx, const std::string& pattern) {
  auto answer = Answer(
      ctx, fmt::format(
               "n=0; for p in {}; do if [ -e \"$p\" ]; then n=1; rm -rf \"$p\"; fi; done; echo $n",
               pattern));
  if (!answer) return Wrap(answer.error(), fmt::format("remove {}", pattern));
  return *answer == "1";
}

Result<bool> Host::Remove(const Context& ctx, std::string_view path) {
  return RemovePattern(ctx, ssh::ShellQuote(path));
}

Status Host::RequireUnit(const Context& ctx, std::string_view unit) {
  const std::string path = UnitPath(unit);
  auto present = Exists(ctx, path, PathKind::kAny);
  if (!present) return Fail(present.error());
  if (*present) return {};
  // An instance runs from its template, so the template is what
  // provisioning installs.
  if (auto tmpl = TemplateOf(unit); !tmpl.empty()) {
    auto has_template = Exists(ctx, UnitPath(tmpl), PathKind::kAny);
    if (!has_template) return Fail(has_template.error());
    if (*has_template) return {};
  }
  return Wrap(HostNotProvisioned(), fmt::format("{} is missing", path));
}

Status Host::RequireCommands(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> lookups;
  for (const auto& name : names) {
    const std::string q = ssh::ShellQuote(name);
    // Prints the name only when the lookup fails, and echo then makes the status zero, so one
    // round trip collects all missing names and a failed status means the command itself could not
    // run.
    lookups.push_back(fmt::format("command -v {} >/dev/null 2>&1 || echo {}", q, q));
  }
  auto answer = Answer(ctx, fmt::format("{}", fmt::join(lookups, "; ")));
  if (!answer) return Wrap(answer.error(), fmt::format("look up {}", fmt::join(names, " ")));
  std::vector<std::string> missing;
  for (size_t i = 0; i < answer->size();) {
    size_t space = SpaceAt(std::string_view(*answer).substr(i));
    if (space > 0) {
      i += space;
      continue;
    }
    size_t start = i;
    while (i < answer->size() && SpaceAt(std::string_view(*answer).substr(i)) == 0) ++i;
    missing.push_back(answer->substr(start, i - start));
  }
  if (missing.empty()) return {};
  return Wrap(HostNotProvisioned(), fmt::format("{} not on PATH", fmt::join(missing, " ")));
}

Result<bool> Host::InstallCredential(const Context& ctx, std::string_view name,
                                     std::string_view body) {
  const std::string path = Join(kCredentialDir, name);
  auto changed = InstallFile(ctx, File{path, std::string(body), "0600"});
  if (!changed) return Fail(changed.error());
  const std::string q = ssh::ShellQuote(path);
  // Checked even when the content already matched. The -L test is needed because -f follows
  // symbolic links, and a second hard link would make the secret reachable under another name.
  if (auto out = Exec(ctx, fmt::format("[ -f {0} ] && [ ! -L {0} ] && [ -O {0} ] && [ \"$(stat -c "
                                       "%h {0})\" = 1 ]",
                                       q));
      !out.status) {
    return Wrap(out.status.error(),
                fmt::format("{} is not a regular file this user owns with one link", path));
  }
  return *changed;
}

Result<bool> Host::RemoveCredential(const Context& ctx, std::string_view name) {
  return Remove(ctx, Join(kCredentialDir, name));
}

Status Host::StartUnit(const Context& ctx, std::string_view unit) {
  if (auto out = Exec(ctx, "systemctl start " + ssh::ShellQuote(unit)); !out.status) {
    return Wrap(out.status.error(), fmt::format("start {}", unit));
  }
  return {};
}

Status Host::StopUnit(const Context& ctx, std::string_view unit) {
  // A unit without a unit file counts as stopped. For an instance, both its own file and the
  // template must be absent to skip the stop.
  if (auto out = Exec(ctx, LacksUnitFile(unit) + " || systemctl stop " + ssh::ShellQuote(unit));
      !out.status) {
    return Wrap(out.status.error(), fmt::format("stop {}", unit));
  }
  return {};
}

Status Host::RestartUnit(const Context& ctx, std::string_view unit) {
  if (auto out = Exec(ctx, "systemctl restart " + ssh::ShellQuote(unit)); !out.status) {
    return Wrap(out.status.error(), fmt::format("restart {}", unit));
  }
  return {};
}

Status Host::RunCheck(const Context& ctx, const Check& check) {
  using namespace std::chrono_literals;
  // A zero or negative timeout means the default of 60 seconds.
  const auto timeout = check.Timeout <= 0ns ? std::chrono::nanoseconds(60s) : check.Timeout;
  Context bounded = Context::WithTimeout(ctx, timeout);
  std::string command = check.Command;
  if (check.DiscardOutput) command += " >/dev/null";
  if (!check.Env.empty()) {
    // The redirection was added before this wrapping, so it stays inside the inner shell. Each
    // pair is quoted whole, which keeps spaces in values intact.
    std::string with_env = "env";
    for (const auto& [key, value] : check.Env) with_env += " " + ssh::ShellQuote(key + "=" + value);
    command = with_env + " sh -c " + ssh::ShellQuote(command);
  }
  auto out = Exec(bounded, command);
  bounded.Cancel();
  return out.status;
}

Status Host::ProbeHTTP(const Context& ctx, const HTTPProbe& probe) {
  // Without -f curl succeeds on any response; with it a status of 400 or above counts as a failed
  // attempt.
  std::string options =
      probe.AnyStatus ? "-sS -o /dev/null --max-time 5" : "-fsS -o /dev/null --max-time 5";
  if (probe.Insecure) options += " -k";
  const int attempts = std::max(probe.Attempts, 1);
  const int delay = std::max(probe.Delay, 0);
  // Sleeps between attempts but not after the last. Five attempts with a delay of 2 take at most
  // about 33 seconds: five requests of up to 5 and four pauses.
  auto out = Exec(ctx, fmt::format("i=0; while [ $i -lt {0} ]; do if curl {1} {2}; then exit 0; "
                                   "fi; i=$((i+1)); [ $i -lt {0} ] && sleep {3}; done; exit 1",
                                   attempts, options, ssh::ShellQuote(probe.URL), delay));
  if (!out.status) {
    return Wrap(out.status.error(),
                fmt::format("nothing answered {} after {} attempts", probe.URL, attempts));
  }
  return {};
}

}  // namespace steerd::fleet
