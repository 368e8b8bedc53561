/*
 * Turns a report into a forge issue, checking that the repository is private before anything is
 * written and attaching the screenshot last, since that needs the issue's number.
 */
#include "feedback/forgejo.h"

#include "core/log.h"
#include "feedback/issue_text.h"

namespace steerd::feedback {

Result<Receipt> Forgejo::Create(const Context& ctx, const Report& report) {
  auto issues = forge::Issues::Open(settings_);
  if (!issues) return Fail(issues.error());
  if (auto st = issues->RequirePrivate(ctx); !st) return Fail(st.error());
  auto title = IssueTitle(report);
  if (!title) return Fail(title.error());
  auto number = issues->Create(ctx, *title, IssueBody(report));
  if (!number) return Fail(number.error());
  Receipt out{*number, false};
  if (!report.Screenshot.empty()) {
    if (auto st = issues->Attach(ctx, *number, "screenshot.jpg", report.Screenshot); st) {
      out.ScreenshotAttached = true;
    } else {
      // The issue already exists here; an error would be answered as a failed delivery and invite
      // a duplicate report.
      Logf("feedback: issue {} stays without its screenshot: {}", *number, st.error().Message());
    }
  }
  return out;
}

}  // namespace steerd::feedback
