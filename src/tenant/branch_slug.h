#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace steerd::tenant {

// The preview slug of a source branch: trimmed and lower-cased, every run of
// characters outside a-z and 0-9 one "-", no "-" at either end, at most 63
// characters. A branch without a usable character fails with kValidation.
Result<std::string> BranchSlug(std::string_view branch);

// BranchSlug, also refusing (kValidation) a slug that is a reserved host
// label. Used wherever a preview is created or looked up by its branch;
// comparisons of slugs only need BranchSlug.
Result<std::string> SlugFromBranch(std::string_view branch);

}  // namespace steerd::tenant
