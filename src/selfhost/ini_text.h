#pragma once

// The INI text the tenant daemon reads: keys grouped into sections by the
// part before their first "." (no dot: server), sections in order of first
// use, values between backticks and unescaped.

#include <string>

#include "core/error.h"
#include "reconcile/config.h"

namespace steerd::selfhost {

// Refuses a value holding a line break or a backtick, since it could end its
// entry and add keys of its own.
Result<std::string> RenderINI(const reconcile::KeyValues& pairs);

}  // namespace steerd::selfhost
