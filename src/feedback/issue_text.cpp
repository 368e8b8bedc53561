#include "feedback/issue_text.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/quote.h"
#include "core/text.h"
#include "feedback/text_rules.h"

namespace steerd::feedback {
namespace {

constexpr size_t kSummaryChars = 100;
constexpr std::string_view kBlank = "\u2014";

std::string_view FirstLine(std::string_view message) {
  std::string_view rest = TrimSpace(message);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// A context value on one line in its code span: a line break would end the
// span's paragraph and let the rest of the value render as Markdown
// (headings, links, images, mentions), so every control character becomes a
// blank. Trimmed; the dash when blank.
std::string Shown(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  std::string_view v = TrimSpace(line);
  return CodeSpan(v.empty() ? kBlank : v);
}

// The message as Markdown without raw HTML: an HTML comment it opened would
// hide the rest of the body, the workspace and image lines included, and a
// tag could restyle or hide the text around it. "<" shown as an entity stays
// a "<" to the reader and starts no tag.
std::string WithoutHtml(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : TrimSpace(message)) {
    if (c == '<') {
      out += "&lt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string CodeSpan(std::string_view value) {
  size_t longest = 0;
  for (size_t i = 0; i < value.size();) {
    if (value[i] != '`') {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i < value.size() && value[i] == '`') ++run, ++i;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A value that starts or ends with a backtick would merge into the fence;
  // one space each side is stripped again when the span is rendered.
  const bool pad = value.starts_with('`') || value.ends_with('`');
  const std::string_view space = pad ? " " : "";
  return fmt::format("{}{}{}{}{}", fence, space, value, space, fence);
}

Result<std::string> IssueTitle(const Report& report) {
  std::string_view category;
  if (report.Category == "bug") {
    category = "Bug";
  } else if (report.Category == "feature_request") {
    category = "Feature request";
  } else if (report.Category == "feedback") {
    category = "Feedback";
  } else {
    return Fail(fmt::format("unsupported feedback category {}", Quote(report.Category)));
  }
  std::string summary(FirstLine(report.Message));
  if (summary.empty()) {
    summary = "Untitled submission";
  } else if (CodePoints(summary) > kSummaryChars) {
    summary = std::string(FirstCodePoints(summary, kSummaryChars)) + "\u2026";
  }
  return fmt::format("[{}] {}", category, summary);
}

std::string IssueBody(const Report& r) {
  return fmt::format(
      "## Message\n\n{}\n\n## Reporter\n\n- Email: {}\n- Employee: {}\n- Role: {}\n"
      "- Workspace: {}\n\n## Technical context\n\n- Page: {}\n- Page title: {}\n"
      "- UI language: {}\n- Time zone: {}\n- Viewport: {}\n- Browser: {}\n"
      "- Deployed image: {}\n\n<!-- vyr-in-app-feedback -->\n",
      WithoutHtml(r.Message), Shown(r.ReporterEmail), Shown(r.ReporterEmployeeID),
      Shown(r.ReporterRole), Shown(r.Workspace), Shown(r.PagePath), Shown(r.PageTitle),
      Shown(r.UILanguage), Shown(r.Timezone), Shown(r.Viewport), Shown(r.UserAgent),
      Shown(r.Image));
}

}  // namespace steerd::feedback
