#pragma once

#include <string>
#include <string_view>

namespace steerd::ssh {

// The text as one word for a POSIX shell: in single quotes, each single quote
// inside written as '\''. Nothing inside is expanded by the shell.
std::string ShellQuote(std::string_view text);

}  // namespace steerd::ssh
