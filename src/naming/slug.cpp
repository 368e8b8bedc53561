/*
 * Checks tenant slugs and derives slugs from branch names. SlugFromBranch calls BranchSlug, which
 * folds the text to lower-case letters, digits and hyphens through FoldSlugRunes, tidies the
 * hyphens and cuts the length, and then refuses reserved labels. Slugs given directly take the
 * other path, through TenantSlugRefusal, which reports a bad slug and never repairs it.
 */
#include "naming/slug.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/labels.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/utf8.h"

namespace steerd::naming {
namespace {

// The ASCII letter or digit a rune lower-cases to, or 0 when its lower case
// is none. Besides A-Z only two runes have an ASCII lower case: the Kelvin
// sign (U+212A) and the capital I with dot above (U+0130), taken with its
// one-rune lower case "i".
char LowerAlnum(char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return static_cast<char>(r);
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if (r == 0x212A) return 'k';
  if (r == 0x0130) return 'i';
  return 0;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidSlug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > kMaxSlugLength) return false;
  if (slug.front() == '-' || slug.back() == '-') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

std::string_view TenantSlugRefusal(std::string_view slug, std::string_view apex_slug) {
  if (!ValidSlug(slug)) {
    return "slug must be 2-63 lowercase alphanumerics or hyphens, not edge-hyphenated";
  }
  // The apex slug may be a reserved label; other slugs may not. An empty return means the slug is
  // accepted.
  if (slug != apex_slug && ReservedLabel(slug)) return "slug is a reserved platform hostname";
  return {};
}

std::string FoldSlugRunes(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    size_t n = DecodeRune(text.substr(i), rune);
    if (n == 0) {
      folded.push_back('-');
      // Where no rune can be decoded, one byte is skipped so that the loop still advances.
      i++;
      continue;
    }
    char c = LowerAlnum(rune);
    // Each rune gives one character whatever its byte length: "Café/1" becomes "caf--1".
    folded.push_back(c != 0 ? c : '-');
    i += n;
  }
  return folded;
}

Result<std::string> BranchSlug(std::string_view branch) {
  const std::string folded = FoldSlugRunes(TrimSpace(branch));
  std::string slug;
  slug.reserve(folded.size());
  for (char c : folded) {
    // Drops leading and repeated hyphens: "feat//Foo_" folds to "feat--foo-" and leaves
    // "feat-foo-", whose last hyphen the trim below removes.
    if (c == '-' && (slug.empty() || slug.back() == '-')) continue;
    slug.push_back(c);
  }
  std::string_view trimmed = Trim(slug, "-");
  // The cut can land just after a hyphen, so the end is trimmed again.
  if (trimmed.size() > kMaxSlugLength) trimmed = Trim(trimmed.substr(0, kMaxSlugLength), "-");
  if (trimmed.empty()) {
    return Fail(ErrorKind::kValidation,
                fmt::format("branch {} has no usable slug characters", Quote(branch)));
  }
  return std::string(trimmed);
}

Result<std::string> SlugFromBranch(std::string_view branch) {
  auto slug = BranchSlug(branch);
  if (!slug) return slug;
  // Unlike TenantSlugRefusal, this makes no exception for an apex slug.
  if (ReservedLabel(*slug)) {
    return Fail(ErrorKind::kValidation,
                fmt::format("branch {} maps to reserved label {}", Quote(branch), Quote(*slug)));
  }
  return slug;
}

}  // namespace steerd::naming
