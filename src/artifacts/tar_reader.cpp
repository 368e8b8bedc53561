#include "artifacts/tar_reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/quote.h"

namespace steerd::artifacts::internal {
namespace {

constexpr size_t kBlock = 512;
// An extended header or long name is held in memory; real ones are a few
// hundred bytes.
constexpr int64_t kMaxMetaBytes = 1 << 20;

std::unexpected<Error> Damaged(std::string_view why) {
  return Fail(fmt::format("read archive: {}", why));
}

std::unexpected<Error> Truncated() { return Damaged("truncated tar archive"); }

// A numeric header field: octal digits after optional blanks, ended by a
// blank or NUL; or base 256 when the first byte has its high bit set. A
// negative or unreadable value is none.
std::optional<int64_t> Number(const char* field, size_t width) {
  const auto* f = reinterpret_cast<const unsigned char*>(field);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return std::nullopt;  // negative, or wider than 63 bits
    for (size_t i = 1; i < width; ++i) {
      if (v > (kMax >> 8)) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < width && f[i] == ' ') ++i;
  for (; i < width && f[i] != ' ' && f[i] != '\0'; ++i) {
    if (f[i] < '0' || f[i] > '7' || v > (kMax >> 3)) return std::nullopt;
    v = (v << 3) | (f[i] - '0');
  }
  return v;
}

std::string Text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// Old writers summed signed bytes; either sum is accepted.
bool ChecksumMatches(const char* h) {
  auto want = Number(h + 148, 8);
  if (!want) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// The header's own name: a POSIX header may split it into a prefix and a
// name; other headers keep other fields where the prefix would be.
std::string HeaderName(const char* h) {
  std::string name = Text(h, 100);
  if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
    std::string prefix = Text(h + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  return name;
}

// What extended headers say of the member that follows them.
struct Pending {
  std::optional<std::string> name;
  std::optional<int64_t> size;
  bool sparse = false;
  bool Any() const { return name || size || sparse; }
};

std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "<length> <key>=<value>\n" records. Only the name and the size matter
// here; any key of a sparse map marks the member as sparse.
Status ReadPax(std::string_view text, Pending& p) {
  const auto bad = [] { return Damaged("malformed extended header"); };
  while (!text.empty()) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return bad();
    auto len = Decimal(text.substr(0, space));
    if (!len || *len <= static_cast<int64_t>(space) + 1 ||
        *len > static_cast<int64_t>(text.size())) {
      return bad();
    }
    const std::string_view record = text.substr(0, static_cast<size_t>(*len));
    text.remove_prefix(static_cast<size_t>(*len));
    if (record.back() != '\n') return bad();
    const std::string_view kv = record.substr(space + 1, record.size() - space - 2);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return bad();
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = kv.substr(eq + 1);
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return bad();
      // An empty value takes back an earlier one.
      p.name = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      auto size = Decimal(value);
      if (!size) return bad();
      p.size = size;
    } else if (key.starts_with("GNU.sparse.")) {
      p.sparse = true;
    }
  }
  return {};
}

}  // namespace

TarReader::TarReader(StreamRead read, int64_t limit) : read_(std::move(read)), limit_(limit) {}

Result<size_t> TarReader::ReadFull(char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = read_(buf + have, n - have);
    if (!got) return Wrap(got.error(), "read archive");
    if (*got == 0) break;
    have += *got;
    consumed_ += static_cast<int64_t>(*got);
    if (consumed_ >= limit_) {
      return Fail(fmt::format("archive exceeds {} bytes unpacked", limit_));
    }
  }
  return have;
}

Status TarReader::Skip(int64_t n) {
  char buf[1 << 16];
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    auto got = ReadFull(buf, want);
    if (!got) return std::unexpected(got.error());
    if (*got < want) return Truncated();
    n -= static_cast<int64_t>(want);
  }
  return {};
}

Result<std::string> TarReader::ReadMeta(int64_t size) {
  if (size > kMaxMetaBytes) {
    return Damaged(
        fmt::format("an extended header of {} bytes is larger than {} bytes", size, kMaxMetaBytes));
  }
  std::string text(static_cast<size_t>(size), '\0');
  auto got = ReadFull(text.data(), text.size());
  if (!got) return std::unexpected(got.error());
  if (*got < text.size()) return Truncated();
  if (auto s = Skip((kBlock - size % kBlock) % kBlock); !s) return std::unexpected(s.error());
  return text;
}

Result<std::optional<TarMember>> TarReader::Next() {
  if (auto s = Skip(left_ + padding_); !s) return std::unexpected(s.error());
  left_ = padding_ = 0;
  Pending pending;
  for (;;) {
    char h[kBlock];
    auto got = ReadFull(h, kBlock);
    if (!got) return std::unexpected(got.error());
    if (*got == 0 && !pending.Any()) return std::optional<TarMember>();
    if (*got < kBlock) return Truncated();
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      if (pending.Any()) return Truncated();
      return std::optional<TarMember>();
    }
    if (!ChecksumMatches(h)) return Damaged("tar header checksum mismatch");
    const auto size = Number(h + 124, 12);
    if (!size) return Damaged("tar header has an unreadable size");
    const char type = h[156];
    if (type == 'x') {
      auto text = ReadMeta(*size);
      if (!text) return std::unexpected(text.error());
      if (auto s = ReadPax(*text, pending); !s) return std::unexpected(s.error());
      continue;
    }
    if (type == 'L') {
      auto text = ReadMeta(*size);
      if (!text) return std::unexpected(text.error());
      pending.name = Text(text->data(), text->size());
      continue;
    }
    TarMember m;
    m.name = pending.name.value_or(HeaderName(h));
    if (type == '5') {
      m.kind = TarMember::Kind::kDirectory;
    } else if (type == '0' || type == '\0') {
      // Writers older than POSIX mark a directory by its trailing slash.
      m.kind = m.name.ends_with('/') ? TarMember::Kind::kDirectory : TarMember::Kind::kFile;
    } else {
      return Fail(fmt::format("archive entry {} has unsupported type {}", Quote(m.name),
                              Quote(std::string(1, type))));
    }
    // A sparse member is written out with its holes filled, so the bytes on
    // disk are not bounded by the bytes read.
    if (pending.sparse)
      return Fail(fmt::format("archive entry {} is a sparse file", Quote(m.name)));
    m.size = pending.size.value_or(*size);
    m.mode = static_cast<uint32_t>(Number(h + 100, 8).value_or(0) & 07777);
    left_ = m.size;
    padding_ = (kBlock - m.size % kBlock) % kBlock;
    return std::optional<TarMember>(std::move(m));
  }
}

Result<size_t> TarReader::ReadContent(char* buf, size_t n) {
  const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  if (want == 0) return size_t{0};
  auto got = ReadFull(buf, want);
  if (!got) return std::unexpected(got.error());
  if (*got < want) return Truncated();
  left_ -= static_cast<int64_t>(want);
  return want;
}

}  // namespace steerd::artifacts::internal
