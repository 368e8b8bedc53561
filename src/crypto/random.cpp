/*
 * Fills a string from OpenSSL's random generator, returning either all n bytes or an error.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace steerd::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes counts in int, so larger requests go in several chunks. With n = 0 the loop is
    // skipped.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (::RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char buf[256];
      ::ERR_error_string_n(::ERR_get_error(), buf, sizeof(buf));
      return Fail(std::string("random source: ") + buf);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace steerd::crypto
