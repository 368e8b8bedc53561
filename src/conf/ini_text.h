#pragma once

// The INI text handed to the programs the control plane starts or installs: keys grouped into
// sections by the part before their first "." (no dot: server), sections in order of first use,
// values between backticks and unescaped.

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace steerd::conf {

// Refuses a value holding a line break or a backtick, since it could end its
// entry and add keys of its own.
Result<std::string> RenderINI(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace steerd::conf
