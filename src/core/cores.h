#pragma once

namespace steerd::inline core {

// The cores this process may run on: a pinned process counts only its own.
int UsableCores();

}  // namespace steerd::inline core
