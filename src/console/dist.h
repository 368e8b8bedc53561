#pragma once

#include "hostfiles/bundle.h"

namespace steerd::console {

// The console's built files, carried inside the program and rooted at the
// build's output folder; empty when the program was built without them.
const hostfiles::Tree& Dist();

}  // namespace steerd::console
