#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace steerd::broker {

// An absolute URL split into its parts, as far as the broker reads and
// rebuilds tenant callback URLs.
struct Url {
  std::string scheme;     // lower case
  std::string userinfo;   // without "@"; empty when absent
  std::string host;       // host with its port when the URL names one
  std::string path;       // as written (still percent-encoded)
  std::string raw_query;  // without "?"
  std::string fragment;   // without "#"
  bool has_fragment = false;

  // The URL again, with the query replaced by the given one (none when empty).
  std::string WithQuery(std::string_view query) const;
};

// Reads "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; nullopt
// for anything else (a relative reference, a bad scheme, a blank or control
// character).
std::optional<Url> ParseUrl(std::string_view text);

}  // namespace steerd::broker
