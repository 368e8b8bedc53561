/*
 * Unpacks the embedded contract document with zlib. DecodeContract does the work afresh at each
 * call, while Contract runs it once and hands out the same result.
 */
#include "api/contract.h"

#include <zlib.h>

#include <cstddef>

namespace steerd::api {
namespace internal {
extern const unsigned char kContractGzip[];
extern const size_t kContractGzipSize;
}  // namespace internal

Result<std::string> DecodeContract() {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip stream, header and trailer checked.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return Fail("error decompressing spec: cannot start the decompressor");
  }
  z.next_in = const_cast<Bytef*>(internal::kContractGzip);
  z.avail_in = static_cast<uInt>(internal::kContractGzipSize);
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    // All input was supplied up front, so a stream cut short ends here as Z_BUF_ERROR once inflate
    // can make no progress, and the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : "corrupt stream";
      inflateEnd(&z);
      return Fail("error decompressing spec: " + why);
    }
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

const Result<std::string>& Contract() {
  // Threads that race on the first call wait for one decompression, as the language guarantees for
  // a function-local static.
  static const Result<std::string> document = DecodeContract();
  return document;
}

}  // namespace steerd::api
