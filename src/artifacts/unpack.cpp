#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "artifacts/store_internal.h"
#include "artifacts/tar_reader.h"
#include "core/quote.h"

namespace steerd::artifacts::internal {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "unknown archive error");
}

// The entry's place below dest: the name cleaned lexically, refused when it
// is empty, absolute or climbs out. "." alone is dest itself.
Result<std::string> SafeJoin(const std::string& dest, std::string_view name) {
  if (name.empty()) return Fail("archive entry has an empty name");
  if (name.front() == '/') {
    return Fail(fmt::format("archive entry {} is an absolute path", Quote(name)));
  }
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        return Fail(fmt::format("archive entry {} escapes the destination", Quote(name)));
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = dest;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out;
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", path, ec.message()));
  // Directories made by an earlier entry keep 0755; the umask may have cut it.
  if (::chmod(path.c_str(), 0755) != 0) return Fail(Errno("chmod " + path, errno));
  return {};
}

// The bytes written by one file, checked against what the whole tree may
// take; the reader bounds what is read, and this bounds what lands on disk.
Status WriteFile(TarReader& tar, const TarMember& m, const std::string& path, int64_t& written) {
  if (m.size >= kMaxUnpackedBytes - written) {
    return Fail(fmt::format("archive exceeds {} bytes unpacked", kMaxUnpackedBytes));
  }
  if (auto s = MakeDirs(std::filesystem::path(path).parent_path().string()); !s) return s;
  const mode_t mode = (m.mode & 0111) != 0 ? 0755 : 0644;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Fail(Errno("open " + path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(Errno("chmod " + path, errno));
  char buf[1 << 16];
  while (true) {
    auto n = tar.ReadContent(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    written += static_cast<int64_t>(*n);
    const char* p = buf;
    size_t left = *n;
    while (left > 0) {
      const ssize_t w = ::write(fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Errno("write " + path, errno));
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::close(fd.Release()) != 0) return Fail(Errno("close " + path, errno));
  return {};
}

}  // namespace

Status Unpack(int archive_fd, const std::string& dest) {
  // Only gzip is accepted; libarchive would otherwise read a bare tar too.
  unsigned char magic[2] = {0, 0};
  if (::pread(archive_fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Fail("open archive: gzip: invalid header");
  }
  // libarchive only inflates here: the tar stream is read by TarReader, which
  // sees every header's type as it was written.
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 1 << 16) != ARCHIVE_OK) {
    return Wrap(ArchiveError(a.get()), "open archive");
  }
  archive_entry* raw = nullptr;
  const int rc = archive_read_next_header(a.get(), &raw);
  if (rc == ARCHIVE_EOF) return {};
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Wrap(ArchiveError(a.get()), "open archive");
  TarReader tar(
      [&a](char* buf, size_t n) -> Result<size_t> {
        const la_ssize_t got = archive_read_data(a.get(), buf, n);
        if (got < 0) return Fail(ArchiveError(a.get()));
        return static_cast<size_t>(got);
      },
      kMaxUnpackedBytes);
  int64_t written = 0;
  for (int count = 1;; count++) {
    auto member = tar.Next();
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
    if (count > kMaxArchiveEntries) {
      return Fail(fmt::format("archive has more than {} entries", kMaxArchiveEntries));
    }
    const TarMember& m = **member;
    auto path = SafeJoin(dest, m.name);
    if (!path) return Fail(path.error());
    if (m.kind == TarMember::Kind::kFile) {
      if (auto s = WriteFile(tar, m, *path, written); !s) return s;
    } else if (auto s = MakeDirs(*path); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace steerd::artifacts::internal
