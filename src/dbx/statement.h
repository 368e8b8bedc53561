#pragma once

#include "core/context.h"
#include "core/error.h"

namespace steerd::dbx {

// The context one statement runs under: the caller's, bounded by the
// statement timeout the caller's context carries (none: the caller's own).
// Waiting for a pooled connection counts as part of the statement, and a
// statement cut off by the bound is cancelled on the server.
Context StatementContext(const Context& caller);

// A failure of work run under `bounded` = StatementContext(caller): when the
// bound cut it off (and not the caller's own end), says so, keeping the
// deadline kind; any other failure comes back as it is.
Error StatementError(const Context& caller, const Context& bounded, Error err);

}  // namespace steerd::dbx
