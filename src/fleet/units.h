#pragma once

// The workload units of a node as the deployment operations see them: the
// shell texts that list, show and read them on a node over SSH, and the
// checks of what an operator may name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "runtime/systemd/managed_units.h"

namespace steerd::fleet {

// A unit the control plane manages, on the control host or on a node.
struct ManagedUnit {
  std::string Name;
  std::string Kind;  // "tenant" or "service"
  std::string ActiveState;
  std::string SubState;
  bool Running = false;
  int Restarts = 0;
  std::string TenantID;
  std::string Slug;
  std::string Service;
  std::string Revision;
  std::string Version;
  std::string Endpoint;
  int64_t Since = 0;  // Unix milliseconds; 0 when unknown

  bool operator==(const ManagedUnit&) const = default;
};

// The record of a unit as the systemd module reads it.
ManagedUnit FromSystemd(const runtime::systemd::ManagedUnit& unit);

// The prefix in effect: the configured one trimmed, "vyr" when blank.
std::string EffectivePrefix(std::string_view configured);

// A unit name an operator may address: required, at most 255 bytes, a
// ".service" of the prefix, of letters, digits and - . : @ \ _ only, no "..".
Status ValidateManagedUnitName(std::string_view prefix, std::string_view unit);

// A journalctl time expression: at most 64 bytes of letters, digits,
// blanks and + - . : _.
Status ValidateSince(std::string_view since);

// Prints the show blocks of every unit of the prefix, nothing when none.
std::string ListUnitsScript(std::string_view prefix);
std::string ShowUnitScript(std::string_view unit);
std::string JournalCommand(std::string_view unit, int lines, std::string_view since);

// Every unit of systemctl show blocks, in their order. A node holds no
// metadata files: a unit's metadata is what its description carries, and a
// unit installed without any counts as a tenant's, as on the control host.
std::vector<ManagedUnit> ParseManagedUnits(std::string_view show_output);

}  // namespace steerd::fleet
