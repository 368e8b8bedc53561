#pragma once

// A list of texts as one statement parameter, for the statements that act on
// many rows at once. Private to the db module.

#include <string>
#include <vector>

#include "dbx/value.h"

namespace steerd::db {

// The array's text form: every element double-quoted with its quotes and
// backslashes escaped, so no value can end an element or the array early.
inline std::string TextArray(const std::vector<std::string>& items) {
  // Lists of ids run to thousands: the text is sized once and each element
  // is copied whole up to the next character that needs escaping.
  size_t size = 2;
  for (const std::string& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    size_t from = 0;
    for (size_t at = 0; at < item.size(); ++at) {
      if (item[at] != '"' && item[at] != '\\') continue;
      out.append(item, from, at - from);
      out += '\\';
      from = at;
    }
    out.append(item, from);
    out += '"';
  }
  out += '}';
  return out;
}

// A list of ids for a uuid[] placeholder: in binary form when every id is a
// UUID in canonical text, else as array text.
inline dbx::Param UuidArray(const std::vector<std::string>& ids) {
  if (auto binary = dbx::UuidList(ids)) return std::move(*binary);
  return TextArray(ids);
}

}  // namespace steerd::db
