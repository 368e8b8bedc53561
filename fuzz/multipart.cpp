// The multipart form reader over arbitrary bodies.
#include <cstdint>
#include <memory>
#include <string>

#include "api/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = std::make_shared<steerd::http::StringBody>(
      std::string(reinterpret_cast<const char*>(data), size));
  // The boundary is fixed, so seeds must use XB to form parts.
  steerd::api::MultipartReader reader(body, "XB");
  // Stops at an error, at the end or after 1000 parts.
  for (int i = 0; i < 1000; ++i) {
    auto part = reader.NextPart();
    if (!part || !*part) break;
  }
  return 0;
}
