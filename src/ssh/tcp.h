#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace steerd::ssh {

// A connected, blocking TCP socket to "host:port" (IPv6 in brackets),
// connecting no longer than the context allows.
Result<int> DialTCP(const Context& ctx, const std::string& address);

}  // namespace steerd::ssh
