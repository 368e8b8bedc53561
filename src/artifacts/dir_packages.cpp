#include "artifacts/dir_packages.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/quote.h"
#include "core/text.h"

namespace steerd::artifacts {

Result<forge::Release> DirPackages::Resolve(std::string_view channel_in) const {
  const std::string channel(TrimSpace(channel_in));
  if (channel.empty()) return Fail("channel is empty");
  const std::string dir(TrimSpace(root));
  if (dir.empty()) return Fail("local release directory is not configured");
  const std::string name(TrimSpace(package));
  if (name.empty()) return Fail("local release directory needs a package name");
  // filename() keeps only what follows the last slash, so "a/b" differs from its "b" and is
  // refused. "." and ".." equal their own file names and need the explicit tests.
  if (name != std::filesystem::path(name).filename().string() || name == "." || name == "..") {
    return Fail(fmt::format("package {} is not a file name", Quote(name)));
  }
  const std::string file = forge::ArchiveName(name, platform);
  // Normalizing "/srv/rel/" keeps the final slash, so the loop strips it, stopping at one
  // character to leave "/" itself whole.
  std::string abs_root = std::filesystem::absolute(dir).lexically_normal().string();
  while (abs_root.size() > 1 && abs_root.ends_with('/')) abs_root.pop_back();
  const std::string archive = (std::filesystem::path(abs_root) / file).string();

  struct stat st;
  if (::stat(archive.c_str(), &st) != 0) {
    // A missing archive is reported through NoPublishedRelease; other stat failures, such as
    // denied access, stay plain errors.
    if (errno == ENOENT) {
      return Fail(forge::NoPublishedRelease(fmt::format("{} holds no {}", abs_root, file)));
    }
    return Fail(fmt::format("stat {}: {}", archive, std::strerror(errno)));
  }

  const std::string sum_path = archive + ".sha256";
  const int fd = ::open(sum_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(
        fmt::format("read release checksum {}: open {}: {}", name, sum_path, std::strerror(errno)));
  }
  // At most 4096 bytes of the checksum file are read. The loop carries on after short reads and
  // interrupted calls.
  std::string body(4096, '\0');
  size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(
          fmt::format("read release checksum {}: read {}: {}", name, sum_path, std::strerror(err)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  body.resize(got);
  auto digest = forge::ParseChecksum(name, body);
  if (!digest) return Fail(digest.error());
  // The version is built from the digest: channel "stable" and a digest starting 0123456789abcdef
  // give "stable@0123456789ab".
  return forge::Release{.component = name,
                        .channel = channel,
                        .version = channel + "@" + digest->substr(0, 12),
                        .file = file,
                        .url = "file://" + archive,
                        .sha256 = *digest};
}

}  // namespace steerd::artifacts
