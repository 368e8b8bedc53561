#pragma once

#include <map>
#include <string>
#include <vector>

#include "conf/binder.h"

namespace steerd::conf::testing {

// Load options that see only the given variables and files instead of the
// process environment and the file system.
inline Options FakeEnv(std::map<std::string, std::string> vars,
                       std::map<std::string, std::string> files = {}) {
  Options o;
  o.getenv = [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
  o.environ = [vars] {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  };
  o.read_file = [files](const std::string& p) -> Result<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return Fail("open " + p + ": no such file or directory");
    return it->second;
  };
  return o;
}

}  // namespace steerd::conf::testing
