#pragma once

// Tenant slugs: what an operator may choose, and the slugs made from branch
// names and other free text.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::naming {

// A slug is one host label, so at most 63 characters.
inline constexpr size_t kMaxSlugLength = 63;

// 2 to 63 characters of a-z, 0-9 and "-", not beginning or ending with "-".
bool ValidSlug(std::string_view slug);

// Why an operator may not give a new tenant this slug, or empty when it may:
// it must be a ValidSlug and no reserved host label, unless it is the apex
// tenant's slug (which is served on the base host itself).
std::string_view TenantSlugRefusal(std::string_view slug, std::string_view apex_slug);

// The text lower-cased (Unicode), rune by rune: a rune whose lower case is in
// a-z or 0-9 becomes that character, every other rune and every byte of
// invalid UTF-8 becomes one "-". Slug rules build on it.
std::string FoldSlugRunes(std::string_view text);

// The preview slug of a source branch: trimmed and lower-cased, every run of
// characters outside a-z and 0-9 one "-", no "-" at either end, at most 63
// characters. A branch without a usable character fails with kValidation.
Result<std::string> BranchSlug(std::string_view branch);

// BranchSlug, also refusing (kValidation) a slug that is a reserved host
// label. Used wherever a preview is created or looked up by its branch;
// comparisons of slugs only need BranchSlug.
Result<std::string> SlugFromBranch(std::string_view branch);

}  // namespace steerd::naming
