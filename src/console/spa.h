#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hostfiles/bundle.h"
#include "http/message.h"

namespace steerd::console {

// path -> strong entity tag of the file's bytes, for every file of the tree.
using ContentTags = std::map<std::string, std::string, std::less<>>;

// The entity tag of some bytes: the first 16 bytes of their SHA-256 digest as
// 32 lower-case hexadecimal digits, in double quotes.
std::string TagOf(std::string_view bytes);

ContentTags ContentTagsOf(const hostfiles::Tree& files);

// Answers with the page, index.html; 500 "ui build missing" when the tree
// has none.
void ServeIndex(http::ResponseWriter& w, const http::Request& r, const hostfiles::Tree& files);

// The console: real files by their path, every other path with the page so
// that the console's own router shows the screen the address names. Tags are
// computed here, once; the tree must outlive the handler.
http::Handler SpaHandler(const hostfiles::Tree& files);

}  // namespace steerd::console
