#pragma once

// Helpers for tests that read rendered scrapes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace steerd::metrics::testing {

// Whether the body holds exactly this line.
inline bool HasLine(std::string_view body, std::string_view line) {
  size_t pos = 0;
  while (pos <= body.size()) {
    auto end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    if (body.substr(pos, end - pos) == line) return true;
    pos = end + 1;
  }
  return false;
}

// Whether any sample or comment line mentions the name.
inline bool Mentions(std::string_view body, std::string_view name) {
  return body.find(name) != std::string_view::npos;
}

struct PromtoolResult {
  bool found = false;
  int exit_code = -1;
  std::string output;
};

// Runs "promtool check metrics" on the body.
inline PromtoolResult Promtool(const std::string& body) {
  PromtoolResult r;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return r;
  r.found = true;
  char path[] = "/tmp/steerd-metrics-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return r;
  (void)!write(fd, body.data(), body.size());
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof(buf), p)) r.output += buf;
  int status = p ? pclose(p) : -1;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  unlink(path);
  return r;
}

}  // namespace steerd::metrics::testing
