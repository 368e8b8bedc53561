/*
 * Renders dotted key and value pairs as INI text, gathering one body per section and then joining
 * the bodies with a blank line between them.
 */
#include "conf/ini_text.h"

#include <map>
#include <vector>

namespace steerd::conf {

Result<std::string> RenderINI(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> order;
  std::map<std::string, std::string> bodies;
  for (const auto& [key, value] : pairs) {
    if (value.find_first_of("\r\n`") != std::string::npos) {
      return Fail(ErrorKind::kValidation,
                  "configuration value of " + key + " holds a line break or a backtick");
    }
    // Only the first dot splits: a.b.c lands as b.c under [a].
    const auto dot = key.find('.');
    std::string section = dot == std::string::npos ? "server" : key.substr(0, dot);
    std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    auto [it, fresh] = bodies.try_emplace(section);
    // The map iterates in sorted order, so first-use order is kept separately.
    if (fresh) order.push_back(section);
    it->second += value.empty() ? name + " =\n" : name + " = `" + value + "`\n";
  }
  std::string out;
  for (size_t i = 0; i < order.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += "[" + order[i] + "]\n" + bodies[order[i]];
  }
  return out;
}

}  // namespace steerd::conf
