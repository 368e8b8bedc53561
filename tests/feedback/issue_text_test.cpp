// The issue's title and body, and the code-point rules of the form.

#include "feedback/issue_text.h"

#include <gtest/gtest.h>

#include "feedback/text_rules.h"

namespace steerd::feedback {
namespace {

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
  EXPECT_EQ(FirstCodePoints("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

Report Sample() {
  Report r;
  r.Category = "bug";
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
  EXPECT_EQ(*IssueTitle(r), "[Feature request] Untitled submission");
  r.Category = "feedback";
  r.Message = std::string(99, 'a') + "\xC3\xA9\xC3\xA9" + std::string(49, 'b');
  EXPECT_EQ(*IssueTitle(r), "[Feedback] " + std::string(99, 'a') + "\xC3\xA9\xE2\x80\xA6");
  r.Message = std::string(100, 'c');
  EXPECT_EQ(*IssueTitle(r), "[Feedback] " + std::string(100, 'c'));
  r.Category = "Bug";
  auto bad = IssueTitle(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported feedback category \"Bug\"");
}

TEST(IssueBody, BlanksShowAsDashAndTheMarkerEndsIt) {
  Report r = Sample();
  r.ReporterEmail = " ana@example.test ";
  r.PagePath = "/orders/7";
  const std::string want =
      "## Message\n\nSave button does nothing  \nsecond line\n\n## Reporter\n\n"
      "- Email: ana@example.test\n- Employee: `\u2014`\n- Role: \u2014\n"
      "- Workspace: Acme (acme)\n\n## Technical context\n\n- Page: `/orders/7`\n"
      "- Page title: \u2014\n- UI language: \u2014\n- Time zone: \u2014\n- Viewport: \u2014\n"
      "- Browser: `\u2014`\n- Deployed image: `registry.example.test/vyr:1.4`\n\n"
      "<!-- vyr-in-app-feedback -->\n";
  EXPECT_EQ(IssueBody(r), want);
}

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
