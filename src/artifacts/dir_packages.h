#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "forge/release.h"

namespace steerd::artifacts {

// A local directory holding one archive per component and its ".sha256"
// file, for hosts without a forge. It knows no versions: every channel of a
// component is the same archive.
struct DirPackages {
  std::string root;
  std::string package;
  std::string platform;  // empty: linux-amd64

  Result<forge::Release> Resolve(std::string_view channel) const;
};

}  // namespace steerd::artifacts
