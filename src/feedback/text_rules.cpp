#include "feedback/text_rules.h"

#include <algorithm>

#include "core/utf8.h"

namespace steerd::feedback {
namespace {

// A byte that starts no valid sequence counts as one code point of its own.
size_t SequenceAt(std::string_view s, size_t i) { return std::max<size_t>(RuneLength(s, i), 1); }

}  // namespace

size_t CodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += SequenceAt(text, i)) ++count;
  return count;
}

std::string_view FirstCodePoints(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) i += SequenceAt(text, i);
  return text.substr(0, i);
}

}  // namespace steerd::feedback
