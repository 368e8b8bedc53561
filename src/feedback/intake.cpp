/*
 * Takes a feedback submission from capability token to delivered issue. The token yields the
 * tenant, the form is read and checked, a rate slot is taken, and the report is completed with
 * workspace and image before the creator gets it. The order matters: the body is not read for an
 * unknown tenant, and an invalid form costs no slot. Each refusal is a ready problem response.
 */
#include "feedback/intake.h"

#include <fmt/core.h>

#include "core/log.h"
#include "core/text.h"
#include "feedback/form.h"
#include "feedback/text_rules.h"
#include "token/feedback.h"

namespace steerd::feedback {
namespace {

using Refused = std::unexpected<api::ProblemResponse>;

Refused Unauthorized() { return Refused(InvalidTokenProblem()); }

Refused Invalid(std::string detail) {
  return Refused(
      api::ProblemAnswer(400, "validation_failed", "Validation failed", std::move(detail)));
}

// An absent field and an empty one look the same to the caller.
std::string Field(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace

api::ProblemResponse InvalidTokenProblem() {
  return api::ProblemAnswer(401, "invalid_feedback_token", "Unauthorized",
                            "invalid feedback capability");
}

std::expected<Receipt, api::ProblemResponse> Intake::Relay(const Context& ctx,
                                                           std::string_view token,
                                                           api::MultipartReader* reader) {
  // With no creator configured the answer is the same 401 as for a bad token.
  if (!creator_) return Unauthorized();
  auto tenant_id = token::feedback::Verify(secret_, token);
  if (!tenant_id) return Unauthorized();
  auto tenant = tenants_.GetTenant(ctx, *tenant_id);
  if (!tenant) {
    // A valid token whose tenant no longer exists is refused like a bad one; other lookup errors
    // are internal problems.
    if (tenant.error().Is(ErrorKind::kNoRows)) return Unauthorized();
    return Refused(api::ProblemResponse{api::InternalProblem(tenant.error())});
  }

  auto form = ReadForm(reader);
  if (!form) return Refused(form.error());
  const auto& f = form->fields;
  const std::string category = Field(f, "category");
  // Compared exactly, without trimming or case folding, so "Bug" is refused.
  if (category != "bug" && category != "feature_request" && category != "feedback") {
    return Invalid("category must be bug, feature_request, or feedback");
  }
  const std::string message(TrimSpace(Field(f, "message")));
  // Blanks are trimmed first, so a message of blanks alone is empty and surrounding ones do not
  // count towards the 10,000.
  if (message.empty() || CodePoints(message) > kMessageChars) {
    return Invalid("message must contain between 1 and 10000 characters");
  }
  if (std::string detail = InvalidContext(f); !detail.empty()) return Invalid(std::move(detail));
  // The slot is taken before the forge is called: a report that then fails
  // delivery still counts.
  if (!rate_.Allow(tenant->ID, now_())) {
    return Refused(
        api::ProblemAnswer(429, "feedback_rate_limited", "Too many requests",
                           "this workspace has sent too many feedback reports; try again later"));
  }

  Report report;
  report.Category = category;
  report.Message = message;
  report.ReporterEmail = Field(f, "reporterEmail");
  report.ReporterEmployeeID = Field(f, "reporterEmployeeId");
  report.ReporterRole = Field(f, "reporterRole");
  report.PagePath = Field(f, "pagePath");
  report.PageTitle = Field(f, "pageTitle");
  report.UILanguage = Field(f, "uiLanguage");
  report.Timezone = Field(f, "timezone");
  report.Viewport = Field(f, "viewport");
  report.UserAgent = Field(f, "userAgent");
  report.Workspace = fmt::format("{} ({})", tenant->DisplayName, tenant->Slug);
  // A failed lookup is not an error: the report goes out with an empty image.
  if (auto dep = deployments_.GetDeploymentByTenant(ctx, tenant->ID)) {
    report.Image = dep->ActualImage.value_or(dep->DesiredImage);
    // Covers an actual image that is set but empty, which value_or lets through.
    if (report.Image.empty()) report.Image = dep->DesiredImage;
  }
  report.Screenshot = std::move(form->screenshot);

  auto created = creator_->Create(ctx, report);
  if (!created) {
    // The cause goes to the log; the sender gets a general 502 without it.
    Logf("feedback: report of tenant {} not delivered: {}", tenant->Slug,
         created.error().Message());
    return Refused(api::ProblemAnswer(502, "feedback_delivery_failed", "Feedback could not be sent",
                                      "the private issue tracker is temporarily unavailable"));
  }
  return *created;
}

}  // namespace steerd::feedback
