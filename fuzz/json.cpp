// The JSON request decoder over arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "api/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Each request type is decoded from the same bytes into a fresh object. Results are dropped,
  // since rejecting bad input is a normal outcome here.
  steerd::api::CreateTenantRequest tenant;
  (void)steerd::api::DecodeJson(body, &tenant);
  steerd::api::CreateNodeRequest node;
  (void)steerd::api::DecodeJson(body, &node);
  steerd::api::UpsertPreviewRequest preview;
  (void)steerd::api::DecodeJson(body, &preview);
  return 0;
}
