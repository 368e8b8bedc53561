#pragma once

// The rule of reseeding a tenant that needs no database.

#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"

namespace steerd::handlers {

// Why the tenant may not be reseeded, or nothing: a backup's temporary
// instance never is; with destructive operations allowed every other tenant
// is; without, only previews are.
std::optional<std::string> RefuseReseed(const db::Tenant& tenant, bool allow_destructive,
                                        std::string_view apex_slug);

}  // namespace steerd::handlers
