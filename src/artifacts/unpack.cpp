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

char TypeChar(const archive_entry* e) {
  if (archive_entry_hardlink(const_cast<archive_entry*>(e)) != nullptr) return '1';
  switch (archive_entry_filetype(const_cast<archive_entry*>(e))) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

// Bytes of the decompressed stream the tar reader has taken so far.
int64_t TarBytes(archive* a) { return archive_filter_bytes(a, 0); }

Status WriteFile(archive* a, const std::string& path, bool executable) {
  if (auto s = MakeDirs(std::filesystem::path(path).parent_path().string()); !s) return s;
  const mode_t mode = executable ? 0755 : 0644;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Fail(Errno("open " + path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(Errno("chmod " + path, errno));
  char buf[1 << 16];
  while (true) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Wrap(ArchiveError(a), "read archive");
    if (TarBytes(a) >= kMaxUnpackedBytes) {
      return Fail(fmt::format("archive exceeds {} bytes unpacked", kMaxUnpackedBytes));
    }
    if (n == 0) break;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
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
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 1 << 16) != ARCHIVE_OK) {
    return Wrap(ArchiveError(a.get()), "open archive");
  }
  for (int count = 1;; count++) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Wrap(ArchiveError(a.get()), "read archive");
    // A stream that reached the limit is never taken as complete, even when
    // the cut falls on an entry boundary.
    if (TarBytes(a.get()) >= kMaxUnpackedBytes) {
      return Fail(fmt::format("archive exceeds {} bytes unpacked", kMaxUnpackedBytes));
    }
    if (count > kMaxArchiveEntries) {
      return Fail(fmt::format("archive has more than {} entries", kMaxArchiveEntries));
    }
    const char* raw_name = archive_entry_pathname(e);
    const std::string name = raw_name ? raw_name : "";
    auto path = SafeJoin(dest, name);
    if (!path) return Fail(path.error());
    const char type = TypeChar(e);
    if (type == '0') {
      if (archive_entry_size(e) >= kMaxUnpackedBytes) {
        return Fail(fmt::format("archive exceeds {} bytes unpacked", kMaxUnpackedBytes));
      }
      const bool executable = (archive_entry_perm(e) & 0111) != 0;
      if (auto s = WriteFile(a.get(), *path, executable); !s) return s;
    } else if (type == '5') {
      if (auto s = MakeDirs(*path); !s) return s;
    } else {
      return Fail(fmt::format("archive entry {} has unsupported type {}", Quote(name),
                              Quote(std::string(1, type))));
    }
  }
  // The end marker may sit before the limit while the stream goes on; the
  // decompressed bytes read so far are what counts.
  if (TarBytes(a.get()) >= kMaxUnpackedBytes) {
    return Fail(fmt::format("archive exceeds {} bytes unpacked", kMaxUnpackedBytes));
  }
  return {};
}

}  // namespace steerd::artifacts::internal
