#include "fleet/units.h"

#include <fmt/format.h>

#include "core/text.h"
#include "runtime/systemd/managed_units.h"
#include "runtime/systemd/units.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

constexpr std::string_view kProperties =
    "Id,Description,ActiveState,SubState,NRestarts,ActiveEnterTimestampMonotonic,"
    "ActiveEnterTimestamp";

}  // namespace

std::string EffectivePrefix(std::string_view configured) {
  return runtime::systemd::WorkloadPrefix(configured);
}

Status ValidateManagedUnitName(std::string_view prefix, std::string_view unit) {
  return runtime::systemd::ValidateManagedUnitName(prefix, unit);
}

Status ValidateSince(std::string_view since) {
  if (since.empty()) return {};
  if (since.size() > 64) return Fail("since is longer than 64 characters");
  for (char ch : since) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == ' ' || ch == '+' || ch == '-' || ch == '.' ||
                    ch == ':' || ch == '_';
    if (!ok) {
      return Fail(ErrorKind::kValidation,
                  "since contains a character that is not part of a journalctl time expression");
    }
  }
  return {};
}

std::string ListUnitsScript(std::string_view prefix) {
  return fmt::format(
      "units=$(systemctl list-units --type=service --all --plain --no-legend --no-pager {} | "
      "awk '{{print $1}}' | grep '\\.service$' || true); if [ -n \"$units\" ]; then systemctl "
      "show --no-pager --property={} $units; fi",
      ssh::ShellQuote(std::string(prefix) + "-*.service"), kProperties);
}

std::string ShowUnitScript(std::string_view unit) {
  return fmt::format("systemctl show --no-pager --property={} {}", kProperties,
                     ssh::ShellQuote(unit));
}

std::string JournalCommand(std::string_view unit, int lines, std::string_view since) {
  std::string cmd = fmt::format("journalctl --no-pager --output=short-iso --unit={} --lines={}",
                                ssh::ShellQuote(unit), lines);
  if (!since.empty()) cmd += " --since=" + ssh::ShellQuote(since);
  return cmd;
}

std::vector<ManagedUnit> ParseManagedUnits(std::string_view show_output) {
  std::vector<ManagedUnit> out;
  size_t start = 0;
  while (start < show_output.size()) {
    size_t end = show_output.find("\n\n", start);
    if (end == std::string_view::npos) end = show_output.size();
    auto block = show_output.substr(start, end - start);
    start = end + 2;
    auto st = runtime::systemd::ParseUnitState(block, "");
    if (!st || st->meta.kind.empty()) continue;
    out.push_back(ManagedUnit{.Name = st->name,
                              .Kind = st->meta.kind,
                              .ActiveState = st->active_state,
                              .SubState = st->sub_state,
                              .Running = st->Running(),
                              .Restarts = st->restarts,
                              .TenantID = st->meta.tenant_id,
                              .Slug = st->meta.slug,
                              .Service = st->meta.service,
                              .Revision = st->meta.revision,
                              .Version = st->meta.version,
                              .Endpoint = st->meta.port > 0 ? st->meta.Endpoint() : ""});
  }
  return out;
}

}  // namespace steerd::fleet
