#pragma once

// The allowed order of the modules under src/, and a check of a source tree
// against it: every quoted #include and every module's link list must point
// to a module of a lower layer, or to one listed earlier in the same layer.
// Heavy third-party headers stay inside the modules that wrap them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace steerd::layering {

struct Layer {
  std::string_view name;
  // In the order in which modules of the layer may depend on each other:
  // each may use those listed before it.
  std::vector<std::string_view> modules;
};

// Lowest first. Each module is a folder of src/ whose library is
// steerd_<folder with "/" as "_"> and whose names are in the namespace
// steerd::<folder with "/" as "::"> (it may be inline); a folder missing
// from the table fails the check.
const std::vector<Layer>& Layers();

// Every problem found in the tree rooted at root (the repository: src/ is
// read), one line each; empty when the tree keeps the order, every library is
// declared in its module's folder and every file opens only its module's
// namespace (another module's only to declare classes ahead).
std::vector<std::string> Check(const std::filesystem::path& root);

// Every module of the table whose library no CMakeLists.txt under root/src
// declares, one line each.
std::vector<std::string> CheckTable(const std::filesystem::path& root);

// Every way in which the module map of root/README.md departs from the
// table: its section "## Modules" holds one "### <layer>" heading per layer
// and, under it, one line "- `<module>`: <what lives there>" per module, in
// the table's order. Empty when the two agree.
std::vector<std::string> CheckReadme(const std::filesystem::path& root);

}  // namespace steerd::layering
