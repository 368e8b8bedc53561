/*
 * Serialises a FileTree into a tar archive held in one string. TarFS walks the tree, fills a
 * single reused entry per item and passes it to a libarchive writer, whose output reaches the
 * string through Append. The fixed owner, time and mode keep properties of the build host out of
 * the stream. The first error ends the work, and no partial archive is returned.
 */
#include "ssh/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace steerd::ssh {
namespace {

// Reports all n bytes as taken; libarchive would treat a negative result as a write error.
la_ssize_t Append(struct archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

Result<std::string> TarFS(const FileTree& tree) {
  auto fail = [](const Error& e) { return Fail(e.Wrap("archive embedded bundle")); };
  auto entries = tree.Walk("");
  if (!entries) return fail(entries.error());

  // Declared before the writer and so destroyed after it: freeing a writer that was not closed, as
  // on an error return, can still flush bytes through Append into this string.
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   archive_write_free);
  auto archive_error = [&] {
    const char* text = archive_error_string(a.get());
    return Error(text ? text : "tar writer failed");
  };
  archive_write_set_format_pax_restricted(a.get());
  // Unblocked output: the stream ends right after the end-of-archive blocks.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, Append, nullptr) != ARCHIVE_OK) {
    return fail(archive_error());
  }
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             archive_entry_free);
  for (const auto& e : *entries) {
    if (e.kind == TreeEntry::Kind::kOther) continue;
    // Clears what the previous item left in the reused entry.
    archive_entry_clear(entry.get());
    archive_entry_set_perm(entry.get(), 0755);
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    std::string body;
    if (e.kind == TreeEntry::Kind::kDirectory) {
      archive_entry_set_pathname(entry.get(), (e.path + "/").c_str());
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_size(entry.get(), 0);
    } else {
      auto read = tree.Read(e.path);
      if (!read) return fail(read.error());
      body = std::move(*read);
      archive_entry_set_pathname(entry.get(), e.path.c_str());
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      // The header precedes the data and carries its size, which is why the file is read in full
      // first.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(body.size()));
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail(archive_error());
    // An empty file consists of its header alone; for others a short count is as much a failure as
    // an error.
    if (!body.empty() && archive_write_data(a.get(), body.data(), body.size()) !=
                             static_cast<la_ssize_t>(body.size())) {
      return fail(archive_error());
    }
  }
  // Closing writes the end-of-archive blocks into the string, so it must come before the return.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archive_error());
  return out;
}

}  // namespace steerd::ssh
