#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runtime/systemd/command.h"
#include "runtime/systemd/metadata.h"

namespace steerd::runtime::systemd {

// One systemd unit as the queries report it.
struct UnitState {
  std::string name;
  UnitMetadata meta;  // zero unless the description carries the marker
  std::string active_state;
  std::string sub_state;
  int restarts = 0;

  bool Active() const { return active_state == "active"; }
  bool Running() const {
    return active_state == "active" || active_state == "activating" || active_state == "reloading";
  }
};

// The unit of one instance of a template unit: "vyr-tenant-a@.service" and
// "acme" give "vyr-tenant-a@acme.service".
std::string InstanceUnit(std::string_view template_unit, std::string_view instance);

// The properties every show query asks for.
inline constexpr std::string_view kShowProperties =
    "--property=Id,Description,ActiveState,SubState,NRestarts";

// The service units matching the glob, in the order systemctl printed them.
Result<std::vector<std::string>> SystemdUnitNames(const Context& ctx, Commander* commander,
                                                  std::string_view scope, std::string_view glob);

// The matching units with their states, sorted by name; one show call for all.
Result<std::vector<UnitState>> SystemdUnits(const Context& ctx, Commander* commander,
                                            std::string_view scope, std::string_view glob);

// The states of the named units; no names runs nothing.
Result<std::vector<UnitState>> SystemdShowUnits(const Context& ctx, Commander* commander,
                                                std::string_view scope,
                                                const std::vector<std::string>& names);

// The state of one unit; nullopt when the output names no unit.
Result<std::optional<UnitState>> SystemdShowUnit(const Context& ctx, Commander* commander,
                                                 std::string_view scope, std::string_view unit);

// The KEY=VALUE lines of one block of systemctl show output: each line cut
// at its first "=" (a trailing carriage return dropped), lines without one
// ignored, a later line of a key replacing an earlier one.
class ShowProperties {
 public:
  explicit ShowProperties(std::string_view block);
  // The value, or empty when the block does not have the key.
  std::string_view Get(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// One block of systemctl show output; nullopt when it names no unit.
std::optional<UnitState> ParseUnitState(std::string_view block, std::string_view fallback_name);

}  // namespace steerd::runtime::systemd
