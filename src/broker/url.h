#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace steerd::broker {

// A tenant callback URL as the broker reads and rebuilds it.
struct Url {
  std::string scheme;     // lower case
  std::string host;       // as written, with ":port" when the URL names a port
  std::string path;       // as written (still percent-encoded)
  std::string raw_query;  // without "?"

  // The URL again, with the query replaced by the given one (none when empty).
  std::string WithQuery(std::string_view query) const;
};

// Reads an absolute URL strictly by RFC 3986, "scheme://host[:port][/path]
// [?query]"; nullopt for anything else: a relative reference, user
// information (even an empty one), a fragment, a backslash, a blank, a
// control or any other character the grammar does not allow, or an empty
// host. What passes is read by browsers the same way: the host checked is
// the host they go to.
std::optional<Url> ParseUrl(std::string_view text);

}  // namespace steerd::broker
