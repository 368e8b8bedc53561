#pragma once

// A tar reader that understands only what a release archive may hold:
// regular files and directories, with their names and sizes possibly carried
// by a POSIX extended header or a GNU long-name header before them. Every
// other type is refused by its type flag, which a general tar library would
// instead turn into a regular file (contiguous files, unknown types), expand
// (sparse files) or pass over in silence (global headers).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace steerd::artifacts::internal {

// Reads up to n bytes of the decompressed stream; 0 at its end.
using StreamRead = std::function<Result<size_t>(char* buf, size_t n)>;

struct TarMember {
  enum class Kind { kFile, kDirectory };
  std::string name;
  Kind kind = Kind::kFile;
  int64_t size = 0;  // the bytes of content that follow the header
  uint32_t mode = 0;
};

class TarReader {
 public:
  // The stream counts against limit: once it has yielded limit bytes it is
  // never taken as complete, even when the cut falls between two entries.
  TarReader(StreamRead read, int64_t limit);

  // The next member, after the rest of the current one; nothing at the end.
  Result<std::optional<TarMember>> Next();
  // The current member's content; 0 at its end.
  Result<size_t> ReadContent(char* buf, size_t n);

 private:
  Result<size_t> ReadFull(char* buf, size_t n);
  Status Skip(int64_t n);
  Result<std::string> ReadMeta(int64_t size);

  StreamRead read_;
  int64_t limit_;
  int64_t consumed_ = 0;
  int64_t left_ = 0;     // content of the current member not yet read
  int64_t padding_ = 0;  // its padding up to the next block
};

}  // namespace steerd::artifacts::internal
