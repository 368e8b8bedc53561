#pragma once

// How one fetched unit is judged. Internal to the comparison engine; kept
// apart from the fetching so the rules can be tested on bodies alone.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/drill/compare.h"
#include "backup/drill/tables.h"

namespace steerd::backup::drill {

// One fetch: the endpoint, the ID filling its placeholder (empty for a root)
// and the page offset.
struct Unit {
  const Endpoint* ep = nullptr;
  std::string id;
  int offset = 0;

  // "GET <path>[ <id>][ offset=<n>]", the path with its placeholder.
  std::string Text() const;
};

// One side's answer. Binary bodies are only digested; others are kept up to
// the body cap so they can be parsed.
struct Body {
  int status = 0;
  std::string digest;  // SHA-256 of the bytes read
  size_t size = 0;
  std::string text;
};

// What explains a difference, built once per comparison.
struct Discounter {
  Discounter(const Allowance& allowance, std::string name_a, std::string name_b);

  bool RowChanged(std::string_view id) const;
  bool TableHit(const Endpoint& ep) const;
  bool Forgiven(const Unit& u) const;

  std::set<std::string, std::less<>> changed_row_ids;
  std::set<std::string, std::less<>> hits;
  std::optional<std::chrono::system_clock::time_point> since;
  std::string name_a, name_b;
};

enum class VerdictKind { kEqual, kDiscounted, kUnexplained };

struct Judged {
  VerdictKind kind = VerdictKind::kEqual;
  std::string text;  // for an unexplained unit
  bool served = false;
  // Of a keyed root: the item IDs of both sides, sorted, and whether either
  // side's page was full (so another page may follow).
  std::vector<std::string> ids;
  bool full_a = false, full_b = false;
};

Judged JudgeUnit(const Unit& u, const Body& a, const Body& b, const Discounter& d);

}  // namespace steerd::backup::drill
