#pragma once

// What a tenant is (tenant.kind) and where it runs (tenant.hosting_kind), as
// stored in the tenant table.

#include <optional>
#include <string_view>

namespace steerd::inline core {

inline constexpr std::string_view kKindTenant = "tenant";
inline constexpr std::string_view kKindPreview = "preview";    // a branch's preview
inline constexpr std::string_view kKindSnapshot = "snapshot";  // a copy restored from a backup

inline constexpr std::string_view kHostingHosted = "hosted";
inline constexpr std::string_view kHostingSelfHost = "self_host";  // behind a tunnel

enum class TenantKind { kTenant, kPreview, kSnapshot };
enum class HostingKind { kHosted, kSelfHost };

std::string_view Name(TenantKind kind);
std::string_view Name(HostingKind kind);

// The kind a stored text names; nullopt for any other text (compared
// exactly: stored kinds are never trimmed or folded).
std::optional<TenantKind> ParseTenantKind(std::string_view text);
std::optional<HostingKind> ParseHostingKind(std::string_view text);

}  // namespace steerd::core
