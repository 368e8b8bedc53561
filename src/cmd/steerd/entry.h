#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/file.h"

namespace steerd::cmd {

// The status the process ends with when start-up stops before serving; the
// reason has already been written.
struct ExitStatus {
  int code;
};

// The daemon's start-up up to serving: parses the command line, refuses
// stray environment variables, loads the configuration, lays the given flags
// over it, validates it, refuses root outside the user scope and answers
// --check-config. Returns the resolved configuration serving starts from.
std::expected<config::File, ExitStatus> Configure(const std::vector<std::string>& args);

// The whole process: the arguments after the program name in, the exit
// status out.
int Main(const std::vector<std::string>& args);

}  // namespace steerd::cmd
