#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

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

// Reads "k=v&k2=v2" (a query string or a form body) into its pairs in order,
// percent-decoding both sides with "+" as a blank; empty pairs are skipped.
// A bad escape or a ";" fails the whole text (a form body that cannot be
// read is refused) ...
Result<FormValues> ParseForm(std::string_view text);
// ... or, for query strings, drops only the pair that holds it.
FormValues ParseQueryLenient(std::string_view text);
// The first value of the key, or empty.
std::string FirstValue(const FormValues& values, std::string_view key);

}  // namespace steerd::httpclient
