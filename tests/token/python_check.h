#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace steerd::testing {

struct CheckerRun {
  int status = -1;
  std::string out;
};

// Runs the independent checker script under python3 with the given
// arguments; they must not contain single quotes.
inline CheckerRun RunChecker(std::initializer_list<std::string> args) {
  std::string cmd = "python3 '" STEERD_SOURCE_DIR "/tests/token/hs256_check.py'";
  for (const auto& a : args) cmd += " '" + a + "'";
  CheckerRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) run.out.append(buf, n);
  const int raw = ::pclose(p);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

}  // namespace steerd::testing
