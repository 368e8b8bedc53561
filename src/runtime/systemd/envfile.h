#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::runtime::systemd {

// The environment file of "KEY=VALUE" entries, one line each in order, in
// the quoted form systemd reads back unchanged: the value in double quotes
// with "\", the double quote, "$" and the backtick escaped by a backslash.
// An entry without "=", with a blank key or with a line break in its key or
// value is refused; nothing partial is returned.
Result<std::string> EncodeEnvFile(const std::vector<std::string>& entries);

// The entries of an environment file: lines trimmed, blank lines, comments
// and lines without "=" skipped, values unquoted.
Result<std::vector<std::string>> ReadEnvFile(const std::string& path);

// A value as the file wrote it, quotes and escapes removed. Files written in
// the earlier single-quoted form read back too.
std::string UnquoteEnvValue(std::string_view value);

}  // namespace steerd::runtime::systemd
