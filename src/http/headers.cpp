/*
 * Keeps header lines in a vector whose first count_ elements are live, with spare ones behind
 * them. Lookups scan the live lines in order and compare names through EqualFold, while Add and
 * Remove move the border between live and spare.
 */
#include "http/headers.h"

#include <algorithm>

namespace steerd::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : Fields()) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  auto fields = Fields();
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

size_t Headers::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : Fields()) n += EqualFold(f.name, name) ? 1 : 0;
  return n;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : Fields()) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new line goes to the end, not to the place of the one it replaces.
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // A spare element is overwritten in place, so its strings can reuse the memory they already
  // have.
  if (count_ < fields_.size()) {
    fields_[count_].name.assign(name);
    fields_[count_].value.assign(value);
  } else {
    fields_.push_back(Field{std::string(name), std::string(value)});
  }
  ++count_;
}

void Headers::Remove(std::string_view name) {
  // Kept in order; the removed lines' room moves behind the others.
  size_t kept = 0;
  // Removing A from A, B, A, C leaves B, C, A, A with count_ at 2: the last two are spare.
  for (size_t i = 0; i < count_; ++i) {
    if (EqualFold(fields_[i].name, name)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  count_ = kept;
}

}  // namespace steerd::http
