/*
 * Passes the arguments after the program name to steerd::cmd::Main and returns its status.
 */
#include <string>
#include <vector>

#include "cmd/steerd/entry.h"

int main(int argc, char** argv) {
  // With argc at 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return steerd::cmd::Main(args);
}
