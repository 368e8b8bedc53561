/*
 * Turns a launched unit's record into marked JSON text and reads it back. Encode puts the marker
 * ahead of the JSON; DecodeUnitMetadata strips it and hands the rest to the JSON reader. Reading
 * is lenient about missing keys but refuses the whole record when a known key has the wrong type.
 */
#include "runtime/systemd/metadata.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace steerd::runtime::systemd {

std::string UnitMetadata::Endpoint() const { return "127.0.0.1:" + std::to_string(port); }

std::string UnitMetadata::Json() const {
  nlohmann::ordered_json j;
  j["tenant"] = tenant_id;
  j["slug"] = slug;
  j["kind"] = kind;
  if (!service.empty()) j["service"] = service;
  j["revision"] = revision;
  j["digest"] = digest;
  j["version"] = version;
  j["release"] = release;
  j["runtime"] = runtime;
  j["port"] = port;
  // Zero means no metrics port, and the reader's default restores that zero, so the omitted key
  // survives a round trip.
  if (metrics_port != 0) j["metricsPort"] = metrics_port;
  j["started"] = started;
  return j.dump();
}

std::string UnitMetadata::Encode() const { return std::string(kMetadataMarker) + Json(); }

std::optional<UnitMetadata> ParseUnitMetadataJson(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value, which is no object and ends here
  // too.
  if (!j.is_object()) return std::nullopt;
  UnitMetadata m;
  try {
    auto text = [&](const char* key, std::string* out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<std::string>();
    };
    auto number = [&](const char* key, auto* out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        // get would quietly convert other numbers, turning 8080.5 into 8080, so non-integers are
        // thrown to the handler below.
        if (!it->is_number_integer()) throw nlohmann::json::type_error::create(302, key, nullptr);
        *out = it->get<std::remove_pointer_t<decltype(out)>>();
      }
    };
    text("tenant", &m.tenant_id);
    text("slug", &m.slug);
    text("kind", &m.kind);
    text("service", &m.service);
    text("revision", &m.revision);
    text("digest", &m.digest);
    text("version", &m.version);
    text("release", &m.release);
    text("runtime", &m.runtime);
    number("port", &m.port);
    number("metricsPort", &m.metrics_port);
    number("started", &m.started);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return m;
}

std::optional<UnitMetadata> DecodeUnitMetadata(std::string_view description) {
  std::string_view d = TrimSpace(description);
  // The marker ends in a blank that trimming may have taken off the description, so both are
  // compared trimmed.
  std::string_view marker = TrimSpace(kMetadataMarker);
  if (!d.starts_with(marker)) return std::nullopt;
  return ParseUnitMetadataJson(TrimSpace(d.substr(marker.size())));
}

}  // namespace steerd::runtime::systemd
