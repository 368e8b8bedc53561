#pragma once

// A list of texts as one statement parameter, for the statements that act on
// many rows at once. Private to the db module.

#include <string>
#include <vector>

namespace steerd::db {

// The array's text form: every element double-quoted with its quotes and
// backslashes escaped, so no value can end an element or the array early.
inline std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace steerd::db
