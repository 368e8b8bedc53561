#pragma once

// The title and Markdown body of a feedback issue.

#include <string>
#include <string_view>

#include "core/error.h"
#include "feedback/report.h"

namespace steerd::feedback {

// "[<category title>] <summary>": the summary is the first non-blank line of
// the message, trimmed, at most 100 code points (then cut and ended with
// "…"); "Untitled submission" without one. Fails for an unknown category.
Result<std::string> IssueTitle(const Report& report);

// The issue's Markdown body, ending with the marker comment and a line feed.
// The message keeps its Markdown but no raw HTML; every other value stands
// on one line in a code span, so nothing a reporter sends can hide or forge
// the lines the control plane adds.
std::string IssueBody(const Report& report);

// The value as one Markdown code span, fenced with a backtick run longer than
// any inside it so the value cannot end the span early.
std::string CodeSpan(std::string_view value);

}  // namespace steerd::feedback
