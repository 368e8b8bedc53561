// The server's request reader over arbitrary bytes: nothing may crash, and
// what it reads must hold together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto requests = steerd::http::ReadRequests(bytes, 4096, 1024);
  for (const auto& r : requests) {
    if (r.refuse != 0) continue;
    if (r.body.size() > 1024) std::abort();
    // Exactly one Host on every HTTP/1.1 request that was read.
    if (r.version >= 11 && r.headers.Values("Host").size() != 1) std::abort();
    // Never a body framed both ways.
    if (r.headers.Has("Transfer-Encoding") && r.headers.Has("Content-Length")) std::abort();
  }
  return 0;
}
