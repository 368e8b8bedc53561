/*
 * Lists, restarts and reads the journal of the systemd units under one workload prefix by running
 * systemctl and journalctl through the supervisor's commander. Listing resolves the prefix glob to
 * names, asks for their properties in one show call, and turns the blocks of the reply into
 * ManagedUnit records; a restart goes through the same show path for its report. The metadata
 * lookup decides which units count as known. The name check stands apart: no supervisor method
 * calls ValidateManagedUnitName, so that is left to callers.
 */
#include "runtime/systemd/managed_units.h"

#include <algorithm>
#include <charconv>

#include "core/quote.h"
#include "core/text.h"
#include "runtime/systemd/units.h"

namespace steerd::runtime::systemd {
namespace {

constexpr size_t kMaxUnitName = 255;

constexpr std::string_view kManagedUnitProperties =
    "--property=Id,Description,ActiveState,SubState,NRestarts,ActiveEnterTimestampMonotonic,"
    "ActiveEnterTimestamp";

bool UnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '@' || c == '\\' || c == '_';
}

// The whole trimmed text must be a number: 12 parses, while 12abc, an empty value or one beyond
// int64 gives nothing, which the callers here turn into 0.
std::optional<int64_t> Integer(std::string_view v) {
  v = TrimSpace(v);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Template stems end in "-purge" ("<prefix>-purge@<instance>.service",
// "<prefix>-drill-purge.service").
bool IsPurgeUnit(std::string_view unit) {
  std::string_view stem = unit.substr(0, unit.find_first_of("@"));
  if (stem.ends_with(".service")) stem.remove_suffix(std::string_view(".service").size());
  return stem.ends_with("-purge");
}

ManagedUnit Record(const ShowProperties& props, std::string name,
                   const std::optional<UnitMetadata>& meta) {
  ManagedUnit u;
  u.Name = std::move(name);
  u.Kind = "tenant";
  if (meta) {
    if (!meta->service.empty()) u.Kind = "service";
    u.TenantID = meta->tenant_id;
    u.Slug = meta->slug;
    u.Service = meta->service;
    u.Revision = meta->revision;
    u.Version = meta->version;
    if (meta->port != 0) u.Endpoint = meta->Endpoint();
    // The recorded start, in milliseconds, is a fallback: the activation time below overwrites it
    // when systemd reports one that parses.
    if (meta->started != 0) u.Since = Instant(std::chrono::milliseconds(meta->started));
  }
  u.ActiveState = std::string(TrimSpace(props.Get("ActiveState")));
  u.SubState = std::string(TrimSpace(props.Get("SubState")));
  u.Restarts = static_cast<int>(Integer(props.Get("NRestarts")).value_or(0));
  // Units still starting or reloading count as running; failed, inactive and deactivating ones do
  // not.
  u.Running =
      u.ActiveState == "active" || u.ActiveState == "activating" || u.ActiveState == "reloading";
  // A unit that has never been active keeps its start instant.
  if (Integer(props.Get("ActiveEnterTimestampMonotonic")).value_or(0) > 0) {
    if (auto at = ParseSystemdTimestamp(props.Get("ActiveEnterTimestamp"))) u.Since = *at;
  }
  return u;
}

}  // namespace

std::string WorkloadPrefix(std::string_view prefix) {
  prefix = TrimSpace(prefix);
  return std::string(prefix.empty() ? kDefaultWorkloadPrefix : prefix);
}

std::string ManagedUnitGlob(std::string_view prefix) {
  return WorkloadPrefix(prefix) + "-*.service";
}

Status ValidateManagedUnitName(std::string_view prefix, std::string_view name) {
  if (name.empty()) return Fail("unit name is required");
  if (name.size() > kMaxUnitName) {
    return Fail("unit name is longer than " + std::to_string(kMaxUnitName) + " characters");
  }
  if (!name.ends_with(".service")) return Fail("unit " + Quote(name) + " is not a .service unit");
  // The dash belongs to the check: with prefix vyr, vyr-a.service passes and vyrx-a.service does
  // not.
  if (!name.starts_with(WorkloadPrefix(prefix) + "-")) {
    return Fail("unit " + Quote(name) + " is not managed by this control plane");
  }
  // Shutting out *, ? and [ also keeps a name from acting as a systemctl pattern that matches
  // several units.
  if (!std::all_of(name.begin(), name.end(), UnitNameChar)) {
    return Fail("unit " + Quote(name) + " contains a character that is not allowed in a unit name");
  }
  // Single dots pass the character test above, so a pair needs its own.
  if (name.find("..") != std::string_view::npos) {
    return Fail("unit " + Quote(name) + " is not a valid unit name");
  }
  return {};
}

std::vector<std::string> ManagedUnitShowArgs(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"show", "--no-pager", std::string(kTimestampForm),
                                   std::string(kManagedUnitProperties)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

std::vector<ManagedUnit> ParseUnitShow(std::string_view output, const MetadataLookup& lookup) {
  std::string text(output);
  // Drops the carriage return of each CRLF, since the block search below looks for two bare
  // newlines in a row.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  std::vector<ManagedUnit> units;
  std::string_view rest = text;
  while (true) {
    const auto cut = rest.find("\n\n");
    const ShowProperties props(rest.substr(0, cut));
    std::string id(TrimSpace(props.Get("Id")));
    // Blocks without an Id, such as an empty one left by trailing blank lines, yield no record.
    if (!id.empty()) {
      // Without metadata files (a node's units) a unit's metadata is what
      // its description carries, if anything.
      const std::optional<UnitMetadata> meta =
          lookup ? lookup(id) : DecodeUnitMetadata(props.Get("Description"));
      if (!lookup || meta) units.push_back(Record(props, std::move(id), meta));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return units;
}

Result<std::vector<ManagedUnit>> ManagedUnitSupervisor::Show(
    const Context& ctx, const std::vector<std::string>& names) const {
  auto out = RunSystemd(ctx, o_.commander,
                        SystemdCommand(o_.scope, "systemctl", ManagedUnitShowArgs(names)));
  if (!out) return Wrap(out.error(), "show units");
  // Without a lookup nothing is known to be this runner's.
  const MetadataLookup none = [](std::string_view) { return std::nullopt; };
  // An empty lookup would make ParseUnitShow report every unit, so one that knows none takes its
  // place.
  auto units = ParseUnitShow(*out, o_.lookup ? o_.lookup : none);
  std::sort(units.begin(), units.end(),
            [](const ManagedUnit& a, const ManagedUnit& b) { return a.Name < b.Name; });
  return units;
}

Result<std::vector<ManagedUnit>> ManagedUnitSupervisor::ManagedUnits(const Context& ctx) const {
  auto names = SystemdUnitNames(ctx, o_.commander, o_.scope, ManagedUnitGlob(o_.prefix));
  if (!names) return Fail(names.error());
  // systemctl show without unit names describes the manager itself, so an empty list must not
  // reach Show.
  if (names->empty()) return std::vector<ManagedUnit>{};
  return Show(ctx, *names);
}

Result<std::optional<ManagedUnit>> ManagedUnitSupervisor::RestartManagedUnit(
    const Context& ctx, const std::string& unit) const {
  // Comes before the lookup, so a purge unit is refused with an error even when it is unknown.
  if (IsPurgeUnit(unit)) {
    return Fail(ErrorKind::kValidation,
                "unit " + Quote(unit) + " purges a tenant's storage and is never restarted");
  }
  if (!o_.lookup || !o_.lookup(unit)) return std::optional<ManagedUnit>();
  auto restarted =
      RunSystemd(ctx, o_.commander, SystemdCommand(o_.scope, "systemctl", {"restart", unit}));
  if (!restarted) return Wrap(restarted.error(), "restart unit " + unit);
  // The restart has already succeeded here: an error or an empty result from now on does not mean
  // the unit was left alone.
  auto shown = Show(ctx, {unit});
  if (!shown) return Fail(shown.error());
  if (shown->empty()) return std::optional<ManagedUnit>();
  return std::optional<ManagedUnit>(std::move(shown->front()));
}

Result<std::string> ManagedUnitSupervisor::UnitJournal(const Context& ctx, const std::string& unit,
                                                       int lines, std::string_view since) const {
  std::vector<std::string> args = {"--no-pager", "--output=short-iso", "--unit=" + unit,
                                   "--lines=" + std::to_string(lines)};
  // A blank since leaves the time bound out, so only the line count limits the output.
  if (!TrimSpace(since).empty()) args.push_back("--since=" + std::string(since));
  auto out = RunSystemd(ctx, o_.commander, SystemdCommand(o_.scope, "journalctl", std::move(args)));
  if (!out) return Wrap(out.error(), "read journal for " + unit);
  return out;
}

}  // namespace steerd::runtime::systemd
