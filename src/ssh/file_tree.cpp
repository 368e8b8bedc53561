/*
 * Lists a directory tree on disk in a repeatable order and reads single files from it. Walk lets a
 * recursive helper append to one vector, with paths relative to the tree's base directory, so a
 * listed path can be handed straight to Read. The first error ends the whole walk, and the entries
 * gathered until then are dropped.
 */
#include "ssh/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fd.h"

namespace steerd::ssh {
namespace fs = std::filesystem;
namespace {

// Takes the error number as an argument because it comes from errno in one place and from a
// returned error value in others.
Error SystemError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

Status WalkInto(const fs::path& dir, const std::string& prefix, std::vector<TreeEntry>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> children;
  // When opening or advancing fails, ec is set and the loop ends, so the check after it covers
  // both cases.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(*it);
  }
  if (ec) return Fail(SystemError("read directory", dir.string(), ec.value()));
  // Directory iteration has no defined order, so the names are sorted. The comparison is bytewise:
  // "B" comes before "a".
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& child : children) {
    // With prefix "etc" the child "app.conf" becomes "etc/app.conf"; at the top of the tree it
    // stays "app.conf", without a leading slash.
    std::string rel = prefix.empty() ? child.path().filename().string()
                                     : prefix + "/" + child.path().filename().string();
    // Looks at the link itself, not its target. A link to a directory is thus listed as kOther and
    // not entered, which also keeps link cycles from recursing forever.
    auto status = child.symlink_status(ec);
    if (ec) return Fail(SystemError("stat", child.path().string(), ec.value()));
    if (fs::is_directory(status)) {
      // The directory is added before its contents, so a consumer working in order can create it
      // before filling it.
      out.push_back({rel, TreeEntry::Kind::kDirectory});
      if (auto st = WalkInto(child.path(), rel, out); !st) return st;
    } else if (fs::is_regular_file(status)) {
      out.push_back({rel, TreeEntry::Kind::kFile});
    } else {
      out.push_back({rel, TreeEntry::Kind::kOther});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<TreeEntry>> DirTree::Walk(std::string_view root) const {
  std::vector<TreeEntry> out;
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The root stays in the reported paths: walking "conf/" trims to "conf" and yields "conf/x", not
  // "x".
  if (auto st = WalkInto(prefix.empty() ? dir_ : dir_ / prefix, prefix, out); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::string> DirTree::Read(std::string_view path) const {
  std::string full = (dir_ / std::string(path)).string();
  // O_NOFOLLOW: a link swapped in after the walk is not read through.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("open", full, errno));
  // The descriptor is closed before the result is checked, so the failure path does not leak it.
  // The read error is held in out, where close cannot overwrite it.
  auto out = ReadToEnd(fd);
  ::close(fd);
  if (!out) return Fail(SystemError("read", full, out.error()));
  return std::move(*out);
}

}  // namespace steerd::ssh
