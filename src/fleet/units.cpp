/*
 * Builds the shell texts that query systemd and the journal on a node, and turns the answers into
 * fleet records. Name rules and the parsing of show blocks are delegated to runtime::systemd. The
 * list and show scripts request the same properties, so ParseManagedUnits can read the output of
 * either.
 */
#include "fleet/units.h"

#include <fmt/format.h>

#include <chrono>

#include "core/text.h"
#include "ssh/shell.h"

namespace steerd::fleet {
namespace {

// Inserted into the scripts unquoted, so it must stay free of blanks and shell characters.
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
  // Empty means no time limit; JournalCommand then leaves out --since.
  if (since.empty()) return {};
  if (since.size() > 64) return Fail("since is longer than 64 characters");
  for (char ch : since) {
    // Plain ASCII ranges keep the check independent of the locale. "-2h" and "10:30:00" pass; a
    // quote, a slash or "@" fails.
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
  // Doubled braces are fmt escapes, so awk receives {print $1}. "|| true" keeps a grep without
  // matches from counting as a failure. $units is unquoted on purpose, to split into one argument
  // per unit, and the test around it matters because systemctl show without a unit prints the
  // manager's own properties.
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
  // Quoting keeps an expression with blanks, such as "10 min ago", one argument.
  if (!since.empty()) cmd += " --since=" + ssh::ShellQuote(since);
  return cmd;
}

ManagedUnit FromSystemd(const runtime::systemd::ManagedUnit& u) {
  return ManagedUnit{
      .Name = u.Name,
      .Kind = u.Kind,
      .ActiveState = u.ActiveState,
      .SubState = u.SubState,
      .Running = u.Running,
      .Restarts = u.Restarts,
      .TenantID = u.TenantID,
      .Slug = u.Slug,
      .Service = u.Service,
      .Revision = u.Revision,
      .Version = u.Version,
      .Endpoint = u.Endpoint,
      .Since = std::chrono::duration_cast<std::chrono::milliseconds>(u.Since.time_since_epoch())
                   .count()};
}

std::vector<ManagedUnit> ParseManagedUnits(std::string_view show_output) {
  std::vector<ManagedUnit> out;
  for (const auto& u : runtime::systemd::ParseUnitShow(show_output, nullptr)) {
    out.push_back(FromSystemd(u));
  }
  return out;
}

}  // namespace steerd::fleet
