/*
 * Builds tar archives byte by byte so that tests can produce headers an ordinary tar tool would
 * not write. For each entry BuildTar writes a 512-byte header, the content and padding, and Gzip
 * compresses the finished stream in one call. Everything is held in memory, and input the builder
 * cannot express throws.
 */
#include "support/artifacts/tarball.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace steerd::testing {
namespace {

// A numeric field: width - 1 octal digits and a NUL. A value the field
// cannot hold is a fault of the test that asked for it, never cut short.
void Octal(char* field, size_t width, uint64_t value) {
  char digits[24];
  // The value is padded with zeros to width - 1 digits: mode 0644 in a field of 8 becomes
  // "0000644" and a NUL.
  const int n = std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                              static_cast<unsigned long long>(value));
  if (n < 0 || static_cast<size_t>(n) >= width) {
    throw std::runtime_error("tar field too narrow for the test builder");
  }
  std::memcpy(field, digits, static_cast<size_t>(n) + 1);
}

std::string Header(const TarEntry& e) {
  char h[512];
  std::memset(h, 0, sizeof h);
  if (e.name.size() > 100) throw std::runtime_error("tar name too long for the test builder");
  std::memcpy(h, e.name.data(), e.name.size());
  Octal(h + 100, 8, e.mode);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  // Entries other than type '0' claim size 0 unless header_size says otherwise, though BuildTar
  // writes their content all the same.
  Octal(h + 124, 12, e.header_size.value_or(e.type == '0' ? e.content.size() : 0));
  Octal(h + 136, 12, 1700000000);
  // The checksum is defined over the header with its own field read as spaces, so they must be in
  // place before summing.
  std::memset(h + 148, ' ', 8);
  h[156] = e.type;
  std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
  // Six bytes take in the NUL after "ustar"; the version "00" has none.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  for (const auto& [at, bytes] : e.raw) {
    if (at + bytes.size() > sizeof h) throw std::runtime_error("raw bytes past the header");
    std::memcpy(h + at, bytes.data(), bytes.size());
  }
  unsigned sum = 0;
  for (unsigned char c : std::string_view(h, 512)) sum += c;
  // Six octal digits and a NUL fill seven bytes, and the eighth is set back to a space.
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, 512);
}

}  // namespace

std::string BuildTar(const std::vector<TarEntry>& entries, bool end_marker) {
  std::string out;
  for (const auto& e : entries) {
    out += Header(e);
    out += e.content;
    // Pads to a full 512-byte block: 513 bytes of content get 511 zeros. The outer remainder makes
    // a full block get none instead of 512.
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  if (end_marker) out.append(1024, '\0');
  return out;
}

std::string Gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the 15 window bits asks zlib for a gzip wrapper instead of its own format.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound sizes the output for the worst case, so a single deflate call with Z_FINISH can
  // reach the end of the stream.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string BuildTarGz(const std::vector<TarEntry>& entries, bool end_marker) {
  return Gzip(BuildTar(entries, end_marker));
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace steerd::testing
