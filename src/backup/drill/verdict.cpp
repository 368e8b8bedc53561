/*
 * Decides whether two answers to the same request agree, differ for a known reason, or differ
 * without one. JudgeUnit parses and normalises the JSON bodies, gathers the item IDs and page
 * fullness, and then compares by status, by digest or by canonical JSON. Answers with keyed items
 * are split into those items and a remainder, so one changed row need not condemn the whole list.
 * The Discounter supplies the excuses and is only read here, so judging one unit leaves nothing
 * behind for the next.
 */
#include "backup/drill/verdict.h"

#include <fmt/core.h>

#include <map>
#include <nlohmann/json.hpp>

#include "backup/rfc3339.h"
#include "core/json_depth.h"

namespace steerd::backup::drill {
namespace {

using json = nlohmann::json;

// Numbers become doubles so 1 and 1.0 agree; volatile members go at every
// depth, inside items too.
void Normalize(json& v, const std::vector<std::string>& volatile_members) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_object()) {
    for (const auto& name : volatile_members) v.erase(name);
    for (auto& [_, member] : v.items()) Normalize(member, volatile_members);
  } else if (v.is_array()) {
    for (auto& element : v) Normalize(element, volatile_members);
  }
}

// Tenant users write the data compared here, and normalising, splitting
// and encoding a value each recurse once per level: a body nested deeper
// than the bound counts as not JSON and is compared byte for byte.
std::optional<json> Parse(const Body& body, const Endpoint& ep) {
  if (!JsonNestingWithin(body.text)) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
  // the empty result sends the caller to the digest comparison.
  json v = json::parse(body.text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  Normalize(v, ep.volatile_members);
  return v;
}

// Compact, members in byte order of their names (the object type keeps them
// sorted).
std::string Canonical(const json& v) {
  try {
    return v.dump();
  } catch (const json::exception& e) {
    return std::string("!marshal:") + e.what();
  }
}

struct Split {
  std::map<std::string, json> items;  // by "id", in byte order
  json rest;
};

// With field "items", {"total":2,"items":[{"id":"x"},{"id":"y"}]} gives items x and y and the rest
// {"total":2}. The map drops the order of keyed items, so a reordered list still compares equal,
// while unkeyed elements keep their order. A repeated ID keeps its last element.
Split SplitItems(const json& value, const std::string& field) {
  Split s;
  const json* list = nullptr;
  if (field == ".") {
    list = &value;
    s.rest = nullptr;
  } else if (!value.is_object()) {
    s.rest = value;
    return s;
  } else {
    s.rest = value;
    auto it = value.find(field);
    if (it != value.end()) list = &*it;
    s.rest.erase(field);
  }
  if (list == nullptr || !list->is_array()) {
    // Puts back the member erased above, so an answer without a usable list is compared whole.
    s.rest = value;
    return s;
  }
  json unkeyed = json::array();
  for (const auto& element : *list) {
    if (element.is_object()) {
      auto id = element.find("id");
      if (id != element.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        s.items[id->get<std::string>()] = element;
        continue;
      }
    }
    unkeyed.push_back(element);
  }
  if (!unkeyed.empty()) s.rest = json{{"rest", s.rest}, {"unkeyed", unkeyed}};
  return s;
}

// Strictly later: a value stamped exactly at the dump time is not excused, nor is anything when no
// dump time is known.
bool UpdatedAfterDump(const json& v, const Discounter& d) {
  if (!d.since || !v.is_object()) return false;
  auto it = v.find("updatedAt");
  if (it == v.end() || !it->is_string()) return false;
  auto at = ParseRFC3339(it->get_ref<const std::string&>());
  return at && *at > *d.since;
}

void Unexplained(Judged& j, std::string text) {
  j.kind = VerdictKind::kUnexplained;
  j.text = std::move(text);
}

void Explain(Judged& j, bool explained, std::string text) {
  if (explained) {
    j.kind = VerdictKind::kDiscounted;
  } else {
    Unexplained(j, std::move(text));
  }
}

// An ID present on one side only counts as a difference. Each differing item needs its own excuse,
// a changed row or a late updatedAt on side a. A table hit does not help here; it can only excuse
// the remainder.
void CompareCollection(Judged& j, const Unit& u, const json& va, const json& vb,
                       const Discounter& d) {
  const std::string text = u.Text();
  Split a = SplitItems(va, u.ep->items_field);
  Split b = SplitItems(vb, u.ep->items_field);
  std::set<std::string> ids;
  for (const auto& [id, _] : a.items) ids.insert(id);
  for (const auto& [id, _] : b.items) ids.insert(id);
  bool any_explained = false;
  std::vector<std::string> unexplained;
  for (const auto& id : ids) {
    auto ia = a.items.find(id);
    auto ib = b.items.find(id);
    if (ia != a.items.end() && ib != b.items.end() &&
        Canonical(ia->second) == Canonical(ib->second))
      continue;
    if (d.RowChanged(id) || (ia != a.items.end() && UpdatedAfterDump(ia->second, d))) {
      any_explained = true;
    } else {
      unexplained.push_back(id);
    }
  }
  if (!unexplained.empty()) {
    std::string first;
    for (size_t i = 0; i < unexplained.size() && i < 3; i++)
      first += (i ? ", " : "") + unexplained[i];
    return Unexplained(
        j, fmt::format("{}: {} unexplained item diffs ({})", text, unexplained.size(), first));
  }
  const bool rests_equal = Canonical(a.rest) == Canonical(b.rest);
  if (!any_explained && rests_equal) return;  // equal
  // An explained item also excuses the remainder, since a total beside the list moves with it: 12
  // against 11 after one added row. Equal remainders get here only with an explained item, and the
  // unit is then discounted rather than equal.
  Explain(j,
          rests_equal || any_explained || (!u.id.empty() && d.RowChanged(u.id)) ||
              UpdatedAfterDump(a.rest, d) || d.TableHit(*u.ep),
          text + ": payloads differ outside the item list");
}

// Keyed items on one side's page, as the split counts them.
size_t KeyedItems(const std::optional<json>& v, const Endpoint& ep) {
  if (!v || ep.items_field.empty()) return 0;
  return SplitItems(*v, ep.items_field).items.size();
}

}  // namespace

std::string Unit::Text() const {
  std::string t = "GET " + ep->path;
  if (!id.empty()) t += " " + id;
  if (offset > 0) t += fmt::format(" offset={}", offset);
  return t;
}

Discounter::Discounter(const Allowance& allowance, std::string a, std::string b)
    : changed_row_ids(allowance.changed_row_ids),
      since(allowance.since),
      name_a(a.empty() ? "a" : std::move(a)),
      name_b(b.empty() ? "b" : std::move(b)) {
  // Tables are turned into endpoint paths and resources once, so later checks are plain set
  // lookups. A table the map does not know adds nothing.
  for (const auto& table : allowance.changed_tables)
    for (const auto& name : ExcusedBy(table)) hits.insert(name);
}

bool Discounter::RowChanged(std::string_view id) const { return changed_row_ids.contains(id); }

bool Discounter::TableHit(const Endpoint& ep) const {
  return hits.contains(ep.path) || (!ep.resource.empty() && hits.contains(ep.resource));
}

// A dependent is excused only by a change to the row it was fetched for; a change elsewhere in its
// table is not enough.
bool Discounter::Forgiven(const Unit& u) const {
  return u.id.empty() ? TableHit(*u.ep) : RowChanged(u.id);
}

Judged JudgeUnit(const Unit& u, const Body& a, const Body& b, const Discounter& d) {
  const Endpoint& ep = *u.ep;
  Judged j;
  j.served = a.status == 200 && b.status == 200;
  std::optional<json> va, vb;
  if (!ep.binary) {
    if (a.status == 200) va = Parse(a, ep);
    if (b.status == 200) vb = Parse(b, ep);
  }
  // Filled before any verdict and from whichever side parsed, so an item that only one side has
  // still appears, even when the statuses differ.
  if (ep.IsRoot() && !ep.items_field.empty() && ep.has_id) {
    std::set<std::string> ids;
    for (const auto* v : {&va, &vb})
      if (*v)
        for (auto& [id, _] : SplitItems(**v, ep.items_field).items) ids.insert(id);
    j.ids.assign(ids.begin(), ids.end());
  }
  if (ep.paged) {
    // A page with 500 keyed items is full and one with 499 is not; elements without an ID do not
    // count.
    j.full_a = KeyedItems(va, ep) >= kPageSize;
    j.full_b = KeyedItems(vb, ep) >= kPageSize;
  }

  const std::string text = u.Text();
  if (a.status != b.status) {
    Explain(j, d.Forgiven(u),
            fmt::format("{}: status {} {}, {} {}", text, a.status, d.name_a, b.status, d.name_b));
  } else if (a.status != 200) {
    // Equal refusals say nothing about the data: equal whatever the bodies.
  } else if (ep.binary) {
    if (a.digest != b.digest || a.size != b.size)
      Explain(j, d.Forgiven(u), text + ": binary payloads differ");
  } else if (va && vb) {
    if (!ep.items_field.empty() && ep.has_id) {
      CompareCollection(j, u, *va, *vb, d);
    } else if (Canonical(*va) != Canonical(*vb)) {
      Explain(j, d.Forgiven(u) || UpdatedAfterDump(*va, d), text + ": payloads differ");
    }
  } else if (a.digest != b.digest || a.size != b.size) {
    // Reached when either body did not parse. The bytes decide, so even whitespace or a volatile
    // member makes a difference.
    Explain(j, d.Forgiven(u), text + ": unparseable payloads differ");
  }
  return j;
}

}  // namespace steerd::backup::drill
