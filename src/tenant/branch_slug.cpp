/*
 * Derives a preview slug from a branch name. BranchSlug folds the characters, collapses and trims
 * dashes and limits the length; SlugFromBranch adds the check for reserved labels on the finished
 * slug.
 */
#include "tenant/branch_slug.h"

#include <fmt/core.h>

#include "core/labels.h"
#include "core/quote.h"
#include "core/text.h"
#include "reconcile/workload_instance.h"

namespace steerd::tenant {
namespace {

constexpr size_t kMaxSlugLength = 63;

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> BranchSlug(std::string_view branch) {
  const std::string folded = reconcile::FoldSlugRunes(TrimSpace(branch));
  std::string slug;
  slug.reserve(folded.size());
  for (char c : folded) {
    // Skips a dash at the start or after another one, so a folded "-fix--login-" becomes
    // "fix-login-"; the last dash falls to TrimDashes.
    if (c == '-' && (slug.empty() || slug.back() == '-')) continue;
    slug.push_back(c);
  }
  std::string_view trimmed = TrimDashes(slug);
  // The cut can fall just behind a dash, so it is trimmed again: 62 letters, a dash and more text
  // end as 62 letters.
  if (trimmed.size() > kMaxSlugLength) trimmed = TrimDashes(trimmed.substr(0, kMaxSlugLength));
  if (trimmed.empty()) {
    return Fail(ErrorKind::kValidation,
                fmt::format("branch {} has no usable slug characters", Quote(branch)));
  }
  return std::string(trimmed);
}

Result<std::string> SlugFromBranch(std::string_view branch) {
  auto slug = BranchSlug(branch);
  if (!slug) return slug;
  if (ReservedLabel(*slug)) {
    return Fail(ErrorKind::kValidation,
                fmt::format("branch {} maps to reserved label {}", Quote(branch), Quote(*slug)));
  }
  return slug;
}

}  // namespace steerd::tenant
