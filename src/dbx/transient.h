#pragma once

#include "core/error.h"

namespace steerd::dbx {

// Whether a failed statement may succeed when it is sent again unchanged:
// the server was never reached or gave no verdict on it (a lost or refused
// connection, a wait for a pooled connection or for the answer that ran out,
// no SQLSTATE at all), or it refused the statement for the moment only
// (SQLSTATE classes 08 connection, 40 serialization failure or deadlock, 53
// out of resources, 55 object in use or lock not available, 57 shutdown or
// cancel, 58 system error). Any other SQLSTATE judged the statement itself
// (invalid text, a value too long, a constraint): sent again, it fails again.
bool Transient(const Error& err);

// A failed connection attempt as its caller answers it: one refused or not
// answered, or turned away for the moment (starting up, shutting down, out
// of connections, the database closed to new ones), may be made once the
// server is back, an outage to wait out (kUnavailable); a refusal of the
// connection itself (a wrong password, a missing database) stays as it is.
Error Unreachable(Error err);

}  // namespace steerd::dbx
