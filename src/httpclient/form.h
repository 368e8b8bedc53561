#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace steerd::httpclient {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Escapes a text for a URL query or a form body: letters, digits and "-", "_",
// ".", "~" stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// "k=v&k2=v2" with both sides escaped, sorted by key (stable for repeated
// keys), as form bodies and query strings are written.
std::string EncodeForm(FormValues values);

// The URL with the encoded values appended as its query ("?" or "&" as the URL
// already has a query or not).
std::string AppendQuery(std::string_view url, FormValues values);

}  // namespace steerd::httpclient
