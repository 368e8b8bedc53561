#pragma once

// The rules of erasing and reseeding a tenant that need no database.

#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"

namespace steerd::handlers {

// The directory holding a tenant's blobs: the reference lexically cleaned
// (repeated separators, "." and ".." resolved), without its last element;
// "." for an empty reference or one without a separator.
std::string StorageDirOf(std::string_view blob_ref);

// Why the tenant may not be reseeded, or nothing: a backup's temporary
// instance never is; with destructive operations allowed every other tenant
// is; without, only previews are.
std::optional<std::string> RefuseReseed(const db::Tenant& tenant, bool allow_destructive,
                                        std::string_view apex_slug);

}  // namespace steerd::handlers
