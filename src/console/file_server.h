#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hostfiles/bundle.h"
#include "http/message.h"

namespace steerd::console {

// The name a request path gives inside the tree: percent-decoded, "." and
// ".." resolved, repeated and trailing slashes dropped, no leading slash;
// empty for the root. Absent when a segment is not valid percent-encoding.
std::optional<std::string> TreeName(std::string_view raw_path);

// Whether some file of the tree lies below the folder name ("" is the root).
bool IsFolder(const hostfiles::Tree& tree, std::string_view name);

// The content type a file name's extension stands for; unknown extensions
// are "application/octet-stream".
std::string_view ContentTypeOf(std::string_view name);

// Answers with one file's bytes: its content type (unless already set), the
// length, a single byte range, HEAD, and the conditional headers measured
// against the "ETag" already set on the writer. The files carry no
// modification time, so date conditions have no effect.
void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::string_view bytes);

// A static-file server over the tree for the request's own path: files by
// their path, folders as a listing of their entries, a folder without its
// trailing slash (or a file with one) redirected to its proper form, and
// anything else 404.
void ServeTree(http::ResponseWriter& w, const http::Request& r, const hostfiles::Tree& tree);

}  // namespace steerd::console
