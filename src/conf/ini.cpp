/*
 * Turns INI text into sections of key and value strings kept in file order. The text is split into
 * line views, and Run walks them with the cursor at_, which Value and Spanning move on when a
 * value covers several lines. OpenSection chooses the section that Set writes to. Values are
 * copied out of the views, so the result does not depend on the input text staying alive.
 */
#include "conf/ini.h"

#include <fmt/core.h>

#include "core/text.h"

namespace steerd::conf {
namespace {

// Splits the text into lines, dropping the "\r" of "\r\n" endings.
std::vector<std::string_view> Lines(std::string_view text) {
  // Blank lines keep their place, so index plus one is the line number used in messages. A final
  // newline adds no extra line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Drops one pair of enclosing quotes when the value holds no other quote of
// that kind.
std::string Unquote(std::string_view v) {
  for (char q : {'"', '\''}) {
    // The size test keeps a single quote character from matching itself as both ends. A value like
    // "a"b" stays as written.
    if (v.size() >= 2 && v.front() == q && v.back() == q &&
        v.substr(1, v.size() - 2).find(q) == std::string_view::npos) {
      return std::string(v.substr(1, v.size() - 2));
    }
  }
  return std::string(v);
}

// Good for one Run, which moves file_ out to the caller.
class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(Lines(text)) {
    // The unnamed section always sits at index 0, where current_ starts, so keys ahead of any
    // header have a place to go.
    file_.sections.push_back(IniSection{});
  }

  Result<IniFile> Run() {
    for (; at_ < lines_.size(); at_++) {
      std::string_view line = TrimSpace(lines_[at_]);
      // Comments are recognised only at the start of a line; in "a = 1 # x" the value is "1 # x".
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) {
          return Fail(fmt::format("line {}: section header without a closing bracket", at_ + 1));
        }
        OpenSection(TrimSpace(line.substr(1, close - 1)));
        continue;
      }
      // The earlier of the two separators wins: "a:b=c" gives key "a" and value "b=c".
      size_t sep = line.find_first_of("=:");
      if (sep == std::string_view::npos) {
        return Fail(fmt::format("line {}: key without \"=\" or \":\"", at_ + 1));
      }
      std::string_view key = TrimSpace(line.substr(0, sep));
      if (key.empty()) return Fail(fmt::format("line {}: empty key name", at_ + 1));
      // This may move at_ to the last line the value used; the loop's increment then steps past
      // it.
      auto value = Value(TrimSpace(line.substr(sep + 1)));
      if (!value) return std::unexpected(value.error());
      Set(std::string(key), std::move(*value));
    }
    return std::move(file_);
  }

 private:
  void OpenSection(std::string_view name) {
    // "[DEFAULT]" leads back to the unnamed section. Any repeated header reopens its section, so
    // later keys join the earlier ones.
    if (name == "DEFAULT") name = {};
    for (size_t i = 0; i < file_.sections.size(); i++) {
      if (file_.sections[i].name == name) {
        current_ = i;
        return;
      }
    }
    file_.sections.push_back(IniSection{std::string(name), {}});
    current_ = file_.sections.size() - 1;
  }

  void Set(std::string key, std::string value) {
    auto& keys = file_.sections[current_].keys;
    for (auto& [k, v] : keys) {
      if (k == key) {
        // The last value wins, but the key keeps its first position.
        v = std::move(value);
        return;
      }
    }
    keys.emplace_back(std::move(key), std::move(value));
  }

  // The value starting on the current line; multi-line forms advance at_.
  Result<std::string> Value(std::string_view v) {
    if (v.starts_with("\"\"\"")) return Spanning(v, "\"\"\"");
    if (v.starts_with("`")) return Spanning(v, "`");
    if (!v.empty() && v.back() == '\\') {
      std::string joined(v.substr(0, v.size() - 1));
      // Each following line is trimmed and joined without a separator, so "x \" followed by "  y"
      // gives "x y". A blank line ends the value and is not consumed. Quotes come off after
      // joining, so a quoted value can span lines.
      while (at_ + 1 < lines_.size()) {
        std::string_view next = TrimSpace(lines_[at_ + 1]);
        if (next.empty()) break;
        at_++;
        if (next.back() != '\\') {
          joined += next;
          break;
        }
        joined += next.substr(0, next.size() - 1);
      }
      return Unquote(joined);
    }
    return Unquote(v);
  }

  // A value opened by delim: to the last delim of its own line, or else on
  // to the first later line holding one. Inner lines are kept as written.
  Result<std::string> Spanning(std::string_view v, std::string_view delim) {
    std::string_view rest = v.substr(delim.size());
    size_t close = rest.rfind(delim);
    // Text after the closing delimiter is dropped, and what lies inside is neither trimmed nor
    // unquoted.
    if (close != std::string_view::npos) return std::string(rest.substr(0, close));
    // Saved before at_ moves, so the error names the line where the value was opened.
    size_t start = at_ + 1;
    std::string out(rest);
    while (++at_ < lines_.size()) {
      std::string_view line = lines_[at_];
      size_t end = line.find(delim);
      out += '\n';
      if (end != std::string_view::npos) {
        out += line.substr(0, end);
        return out;
      }
      out += line;
    }
    return Fail(fmt::format("line {}: value opened with {} is never closed", start, delim));
  }

  std::vector<std::string_view> lines_;
  size_t at_ = 0;
  size_t current_ = 0;
  IniFile file_;
};

}  // namespace

const std::string* IniSection::Find(std::string_view key) const {
  for (const auto& [k, v] : keys) {
    // The pointer leads into this section's own storage, so it must not outlive the section or a
    // change to its keys.
    if (k == key) return &v;
  }
  return nullptr;
}

const IniSection* IniFile::Find(std::string_view name) const {
  for (const auto& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<IniFile> ParseIni(std::string_view text) {
  // Drops a UTF-8 byte order mark, which would otherwise hide a "[" or a comment sign at the start
  // of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(text).Run();
}

}  // namespace steerd::conf
