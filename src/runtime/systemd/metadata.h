#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace steerd::runtime::systemd {

// What the runtime knows of a launched unit beyond systemd's view: written
// as each unit's metadata file and into the description of transient units.
struct UnitMetadata {
  std::string tenant_id;
  std::string slug;
  std::string kind;
  std::string service;  // empty for a tenant
  std::string revision;
  std::string digest;
  std::string version;
  std::string release;
  std::string runtime;
  int port = 0;
  int metrics_port = 0;
  int64_t started = 0;  // Unix milliseconds

  // "127.0.0.1:" and the listen port.
  std::string Endpoint() const;
  // The record as one compact JSON object, keys in their fixed order.
  std::string Json() const;
  // The description text: the marker, a blank and the JSON.
  std::string Encode() const;

  bool operator==(const UnitMetadata&) const = default;
};

inline constexpr std::string_view kMetadataMarker = "vyr-workload ";

// The record of a JSON text; unknown keys are ignored.
std::optional<UnitMetadata> ParseUnitMetadataJson(std::string_view json);

// The record a unit description carries after the marker, or nothing.
std::optional<UnitMetadata> DecodeUnitMetadata(std::string_view description);

}  // namespace steerd::runtime::systemd
