/*
 * Folds a slug to a unit name and shortens a long one with a hash, so that slugs sharing their
 * first 14 characters still get different names.
 */
#include "naming/workload_instance.h"

#include "core/ascii.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "naming/slug.h"

namespace steerd::naming {
namespace {

constexpr size_t kMaxInstanceLength = 23;
// The parts must add up to the limit: 14 kept + 1 dash + 8 digits = 23.
constexpr size_t kKeptPrefix = 14;
constexpr size_t kHashDigits = 8;

}  // namespace

std::string WorkloadInstance(std::string_view slug) {
  std::string trimmed(Trim(FoldSlugRunes(slug), "-"));
  if (trimmed.empty()) return "x";
  if (trimmed.size() <= kMaxInstanceLength) return trimmed;
  std::string_view head = std::string_view(trimmed).substr(0, kKeptPrefix);
  while (!head.empty() && head.back() == '-') head.remove_suffix(1);
  // Hashes the slug as given, not the folded text, so long slugs that fold alike still differ.
  const std::string digest = crypto::HexEncode(crypto::Sha256(slug));
  return std::string(head) + "-" + digest.substr(0, kHashDigits);
}

}  // namespace steerd::naming
