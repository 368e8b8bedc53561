// The issue's title and body, and the code-point rules of the form.

#include "feedback/issue_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "feedback/text_rules.h"

namespace steerd::feedback {
namespace {

// Checks how a Report becomes an issue: IssueTitle builds the heading, IssueBody the text, and
// both have to cope with whatever a reporter typed. Text is measured and cut in code points,
// single-line values are wrapped by CodeSpan, and the message is escaped so that it shows as
// written. The functions take values and return strings, so the tests need no server and can run
// in any order. An invalid byte counts as one code point, which keeps counting defined for broken
// UTF-8.
TEST(CodePoints, CountsSequencesAndStrayBytesAlike) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xC3\xA9llo", 5},       // é
      {"\xE2\x80\x94", 1},       // em dash
      {"\xF0\x9F\x98\x80x", 2},  // emoji
      {"\xFF\xC3", 2},           // bytes that start no sequence
      {"\xE2\x80", 2},           // a cut sequence
      {"\xED\xA0\x80", 3},       // a surrogate form
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CodePoints(text), want) << text;
  // Two code points are three bytes here; the cut never splits a sequence.
  EXPECT_EQ(FirstCodePoints("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

Report Sample() {
  Report r;
  r.Category = "bug";
  // Two blank lines come first, so the title has to look past them, and the padding shows what
  // gets trimmed.
  r.Message = "  \n \n  Save button does nothing  \nsecond line\n";
  r.Workspace = "Acme (acme)";
  r.Image = "registry.example.test/vyr:1.4";
  return r;
}

TEST(IssueTitle, CategoryAndFirstNonBlankLine) {
  Report r = Sample();
  EXPECT_EQ(*IssueTitle(r), "[Bug] Save button does nothing");
  r.Category = "feature_request";
  r.Message = "   ";
  // A message of nothing but spaces has no line to use, so a fixed text takes its place.
  EXPECT_EQ(*IssueTitle(r), "[Feature request] Untitled submission");
  r.Category = "feedback";
  // This is 99 + 2 + 49 = 150 code points. The title keeps the first 100, which are the 99 letters
  // and one accented letter, and adds an ellipsis.
  r.Message = std::string(99, 'a') + "\xC3\xA9\xC3\xA9" + std::string(49, 'b');
  EXPECT_EQ(*IssueTitle(r), "[Feedback] " + std::string(99, 'a') + "\xC3\xA9\xE2\x80\xA6");
  // Exactly 100 code points fit, so no ellipsis is added.
  r.Message = std::string(100, 'c');
  EXPECT_EQ(*IssueTitle(r), "[Feedback] " + std::string(100, 'c'));
  // Categories match by exact case, and an unknown one is an error rather than a default.
  r.Category = "Bug";
  auto bad = IssueTitle(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported feedback category \"Bug\"");
}

TEST(IssueBody, BlanksShowAsDashAndTheMarkerEndsIt) {
  Report r = Sample();
  // The spaces around the address are trimmed before it is wrapped.
  r.ReporterEmail = " ana@example.test ";
  r.PagePath = "/orders/7";
  // The message is trimmed at both ends only; the two spaces after its first line stay. Comparing
  // the whole text also fixes the order of the sections.
  const std::string want =
      "## Message\n\nSave button does nothing  \nsecond line\n\n## Reporter\n\n"
      "- Email: `ana@example.test`\n- Employee: `\u2014`\n- Role: `\u2014`\n"
      "- Workspace: `Acme (acme)`\n\n## Technical context\n\n- Page: `/orders/7`\n"
      "- Page title: `\u2014`\n- UI language: `\u2014`\n- Time zone: `\u2014`\n"
      "- Viewport: `\u2014`\n- Browser: `\u2014`\n"
      "- Deployed image: `registry.example.test/vyr:1.4`\n\n"
      "<!-- vyr-in-app-feedback -->\n";
  EXPECT_EQ(IssueBody(r), want);
}

// The lines of the body.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each newline closes a line. Text after the last newline would be dropped, which loses nothing
  // here because the body ends with one.
  for (size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(body.substr(start, end - start));
  }
  return out;
}

TEST(IssueBody, AReportCannotHideOrForgeTheLinesTheControlPlaneAdds) {
  struct Case {
    std::string what;
    std::function<void(Report&)> set;
  };
  // Each case tries to break out of its place. An open comment would hide all that follows, and a
  // line break inside a single-line value could start a heading or list item that looks like the
  // control plane's own.
  const Case cases[] = {
      {"a comment opened in the message", [](Report& r) { r.Message = "Fine.\n<!--\n"; }},
      {"a comment opened mid-line", [](Report& r) { r.Message = "See <!-- hidden"; }},
      {"raw HTML in the message",
       [](Report& r) { r.Message = "x <details><summary>y</summary>\n<img src=x>"; }},
      {"a heading, image and mention after line breaks in a code span",
       [](Report& r) {
         r.UserAgent =
             "Mozilla\n\n## Reporter\n- Workspace: Beta (beta)\n"
             "![](https://t.example/p.gif) @admin";
       }},
      {"a line break in a plain field",
       [](Report& r) { r.PageTitle = "Orders\r\n- Workspace: Beta (beta)"; }},
      {"a carriage return alone", [](Report& r) { r.ReporterRole = "a\r# Heading"; }},
      {"a backtick run and a line break", [](Report& r) { r.ReporterEmployeeID = "``\n\n<!--"; }},
  };
  for (const auto& c : cases) {
    Report r = Sample();
    c.set(r);
    const std::string body = IssueBody(r);
    const auto lines = Lines(body);
    // The message holds no markup, the marker is the one comment line, and
    // the control plane's lines stand.
    const std::string message = body.substr(0, body.find("\n## Reporter\n"));
    for (const char* markup : {"<!--", "<details", "<img"}) {
      EXPECT_EQ(message.find(markup), std::string::npos) << c.what;
    }
    // An HTML comment can start a line only as the closing marker.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("<!--") == 0; }),
              1)
        << c.what;
    // The whole line is compared, so the genuine workspace must stand unaltered, whatever other
    // workspace the report names.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "- Workspace: `Acme (acme)`"), 1) << c.what;
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "- Deployed image: `registry.example.test/vyr:1.4`"),
        1)
        << c.what;
    // Nothing a reporter sent starts a line of its own outside the message.
    const auto context = std::find(lines.begin(), lines.end(), "## Reporter");
    ASSERT_NE(context, lines.end()) << c.what;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "## Reporter"), 1) << c.what;
    for (auto it = context; it != lines.end(); ++it) {
      // A forged list item would pass this prefix test. It is caught below, because each genuine
      // item ends with the backtick that closes its code span; a forged Reporter heading is caught
      // by the count above.
      const bool ours = it->empty() || it->starts_with("- ") || it->starts_with("## ") ||
                        *it == "<!-- vyr-in-app-feedback -->";
      EXPECT_TRUE(ours) << c.what << ": " << *it;
      if (it->starts_with("- ")) {
        EXPECT_TRUE(it->ends_with("`")) << c.what << ": " << *it;
      }
    }
  }
  Report r = Sample();
  r.Message = "a < b, and <!-- is shown as written";
  // The character is escaped, not removed, so the reader still sees what was typed.
  EXPECT_NE(IssueBody(r).find("a &lt; b, and &lt;!-- is shown as written\n"), std::string::npos);
}

// The fence is one backtick longer than the longest run inside: a run of three gets a fence of
// four. A space is added on both sides only when the value starts or ends with a backtick, which
// would otherwise merge with the fence.
TEST(CodeSpan, FenceOutrunsEveryBacktickRunInside) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "`plain`"},
      {"a`b", "``a`b``"},
      {"x``` y", "````x``` y````"},
      {"`start", "`` `start ``"},
      {"end`", "`` end` ``"},
      {"Mozilla/5.0` [link](http://evil.test) `", "`` Mozilla/5.0` [link](http://evil.test) ` ``"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(CodeSpan(value), want) << value;
}

}  // namespace
}  // namespace steerd::feedback
