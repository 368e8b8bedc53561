/*
 * Translates kinds to their stored texts and back. The parsers compare the text with what Name
 * returns for each kind, so both directions rest on one mapping.
 */
#include "core/tenant_kind.h"

namespace steerd::inline core {

std::string_view Name(TenantKind kind) {
  switch (kind) {
    case TenantKind::kTenant:
      return kKindTenant;
    case TenantKind::kPreview:
      return kKindPreview;
    case TenantKind::kSnapshot:
      return kKindSnapshot;
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

std::string_view Name(HostingKind kind) {
  switch (kind) {
    case HostingKind::kHosted:
      return kHostingHosted;
    case HostingKind::kSelfHost:
      return kHostingSelfHost;
  }
  return {};
}

std::optional<TenantKind> ParseTenantKind(std::string_view text) {
  // A new kind must be listed here too, or its stored text would parse as nullopt.
  for (TenantKind k : {TenantKind::kTenant, TenantKind::kPreview, TenantKind::kSnapshot}) {
    if (text == Name(k)) return k;
  }
  return std::nullopt;
}

std::optional<HostingKind> ParseHostingKind(std::string_view text) {
  for (HostingKind k : {HostingKind::kHosted, HostingKind::kSelfHost}) {
    if (text == Name(k)) return k;
  }
  return std::nullopt;
}

}  // namespace steerd::core
