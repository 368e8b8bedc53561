#pragma once

#include <optional>
#include <string_view>

namespace steerd::dbx {

// A connection URL split as written ("scheme://authority/path?query#frag");
// every part is a view into the text.
struct URLParts {
  std::string_view scheme;
  std::string_view authority;  // with the user information
  std::string_view host;       // the authority without user information
  std::string_view path;       // from its "/", or empty
  std::string_view tail;       // "?query#fragment" as written, or empty
  std::string_view query;      // without "?" and the fragment
};

// The parts of text, or nullopt when it does not begin with a scheme (a
// letter, then letters, digits, "+", "-" or ".") and "://". The user
// information ends at the last "@" of the authority.
std::optional<URLParts> SplitURL(std::string_view text);

}  // namespace steerd::dbx
