#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace steerd::conf {

// One section of an INI file: its keys in the order they first appeared, each
// holding the last value written for it.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;

  // The value of a key, or null when the section does not have it.
  const std::string* Find(std::string_view key) const;
};

// A parsed INI file. The first entry is always the area above the first
// section header (name empty); the other sections follow in the order they
// first appeared, a repeated section merged into its first appearance.
struct IniFile {
  std::vector<IniSection> sections;

  // The section of that name, or null. The empty name is the area above the
  // first header.
  const IniSection* Find(std::string_view name) const;
};

// Reads the configuration file dialect: "[section]" headers, "key = value" or
// "key: value" lines, full-line comments starting with '#' or ';', quoted,
// triple-quoted, backtick and backslash-continued values, the last of
// repeated keys winning. Inline comments do not exist: after a value '#' and
// ';' are ordinary characters.
Result<IniFile> ParseIni(std::string_view text);

}  // namespace steerd::conf
