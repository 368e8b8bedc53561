// The INI reader over arbitrary text.
#include <cstdint>
#include <string_view>

#include "conf/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)steerd::conf::ParseIni(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
