#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "ssh/runner.h"

namespace steerd::ssh {

// Runs one command in a new session channel of the connection, with the
// input as its standard input when given, and collects both outputs. When
// the context ends first the channel is closed and the call returns at once.
RunOutcome RunCommand(ssh_session session, const Context& ctx, const std::string& command,
                      std::optional<std::string_view> input);

// What a failed command's error shows: its standard error when there is
// any, else the end of its standard output.
std::string FailureOutput(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace steerd::ssh
