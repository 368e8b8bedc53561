/*
 * Writes workload environments as environment files and reads such files back. EncodeEnvFile
 * checks each entry before appending its line, and ReadEnvFile splits the text into lines and
 * passes what follows the first "=" to UnquoteEnvValue. Encoder and decoder share one set of
 * escaped characters, so unquoting undoes exactly what encoding added to a value.
 */
#include "runtime/systemd/envfile.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/quote.h"
#include "core/text.h"

namespace steerd::runtime::systemd {
namespace {

constexpr std::string_view kEscaped = "\\\"$`";

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The from text must not be empty: an empty match would never move pos forward and the loop would
// not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    // On the last round hit is npos, and substr clamps the huge length to the rest of the text.
    out.append(s.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  return out;
}

}  // namespace

Result<std::string> EncodeEnvFile(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    std::string_view key = std::string_view(entry).substr(0, eq);
    // A line break in the key would let the entry write a line of its own.
    if (eq == std::string::npos || TrimSpace(key).empty() || HasLineBreak(key)) {
      return Fail(fmt::format("workload environment entry {} is not KEY=VALUE", Quote(entry)));
    }
    std::string_view value = std::string_view(entry).substr(eq + 1);
    if (HasLineBreak(value)) {
      return Fail(fmt::format(
          "workload environment {} contains a newline, which an environment file cannot carry",
          key));
    }
    out.append(key);
    out.append("=\"");
    for (char c : value) {
      if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
    out.append("\"\n");
  }
  return out;
}

std::string UnquoteEnvValue(std::string_view value) {
  // The size check keeps a lone quote, which is both first and last character, from being taken as
  // a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); i++) {
      // A backslash is dropped only before a character of the escaped set: a\$b gives a$b, while
      // a\xb keeps its backslash.
      if (inner[i] == '\\' && i + 1 < inner.size() &&
          kEscaped.find(inner[i + 1]) != std::string_view::npos) {
        i++;
      }
      out.push_back(inner[i]);
    }
    return out;
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    // Inside this form '\'' stands for one quote, so 'it'\''s' reads as it's.
    return ReplaceAll(value.substr(1, value.size() - 2), "'\\''", "'");
  }
  return std::string(value);
}

Result<std::vector<std::string>> ReadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  const std::string text = ss.str();
  std::vector<std::string> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    // Moves on before the checks below, so a skipped line cannot be read again.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    entries.push_back(std::string(line.substr(0, eq + 1)) + UnquoteEnvValue(line.substr(eq + 1)));
  }
  return entries;
}

}  // namespace steerd::runtime::systemd
