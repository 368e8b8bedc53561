#pragma once

#include <string>

namespace steerd::httpclient {

// The code in decimal, a space and the standard reason phrase ("502 Bad
// Gateway"); the code alone for a status without one.
std::string StatusText(int status);

}  // namespace steerd::httpclient
