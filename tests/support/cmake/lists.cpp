/*
 * Reads CMake files as plain text, without evaluating anything. The functions form a chain: the
 * paths found below a root are read with comments cut, the text is searched for calls of one
 * function, and each call's argument text is split into arguments. Variables and generator
 * expressions therefore come out as written.
 */
#include "support/cmake/lists.h"

#include <cctype>
#include <fstream>

namespace steerd::testing::cmake {
namespace fs = std::filesystem;

std::vector<fs::path> ListsBelow(const fs::path& root) {
  std::vector<fs::path> lists;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == "CMakeLists.txt") {
      lists.push_back(entry.path());
    }
  }
  return lists;
}

std::string ReadWithoutComments(const fs::path& list) {
  std::ifstream in(list, std::ios::binary);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> Calls(const std::string& text, std::string_view function) {
  std::vector<std::string> calls;
  const std::string open = std::string(function) + "(";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    // Skips a match that is only the tail of a longer name: a search for "library" must not find
    // "add_library(".
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) {
      continue;
    }
    int depth = 0;
    // Starts on the opening parenthesis itself, so depth goes to 1 first and only its partner
    // brings it back to 0. "f(a (b) c)" yields "a (b) c".
    size_t end = at + open.size() - 1;
    for (; end < text.size(); ++end) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')' && --depth == 0) break;
    }
    calls.push_back(text.substr(at + open.size(), end - at - open.size()));
  }
  return calls;
}

std::vector<std::string> Arguments(std::string_view args) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < args.size()) {
    if (std::isspace(static_cast<unsigned char>(args[at]))) {
      ++at;
      continue;
    }
    std::string arg;
    if (args[at] == '"') {
      for (++at; at < args.size() && args[at] != '"'; ++at) {
        // A backslash is dropped and the character after it kept as it is, so an escaped quote
        // does not end the argument.
        if (args[at] == '\\' && at + 1 < args.size()) ++at;
        arg += args[at];
      }
      ++at;
    } else {
      while (at < args.size() && !std::isspace(static_cast<unsigned char>(args[at]))) {
        arg += args[at++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace steerd::testing::cmake
