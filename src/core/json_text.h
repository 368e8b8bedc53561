#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace steerd::inline core {

// Whether "<", ">" and "&" are written as escapes. Answers read by browsers
// need them; documents read only by programs keep them as they are.
enum class HtmlEscape { kYes, kNo };

// Appends text as a JSON string: quotes, backslashes and control characters
// escaped, U+2028 and U+2029 as escapes, and each byte that is not part of
// valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text, HtmlEscape html = HtmlEscape::kYes);

}  // namespace steerd::inline core
