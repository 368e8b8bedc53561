#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace steerd::testing {

// One tar entry as written, however unsafe: the builder never cleans names.
struct TarEntry {
  std::string name;
  char type = '0';  // tar type flag: '0' file, '5' directory, '1' hard link, '2' symlink...
  unsigned mode = 0644;
  std::string content;
  std::string link;                     // target of a link
  std::optional<uint64_t> header_size;  // a size claimed in the header instead of the content's
  // Bytes laid over the header at these offsets before its checksum is
  // summed: for the fields of other tar dialects (a GNU sparse map).
  std::vector<std::pair<size_t, std::string>> raw;
};

// Builds release archives for tests: a ustar stream of the entries, its
// end marker, gzip-compressed.
std::string BuildTarGz(const std::vector<TarEntry>& entries, bool end_marker = true);

// The tar stream alone, uncompressed.
std::string BuildTar(const std::vector<TarEntry>& entries, bool end_marker = true);

// gzip of any bytes.
std::string Gzip(const std::string& bytes);

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);

}  // namespace steerd::testing
