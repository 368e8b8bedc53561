/*
 * Reads a multipart feedback body part by part into named text fields and one screenshot, and
 * stops at the first broken rule with the problem response to send. Sizes are checked here in
 * bytes, part by part. Limits in characters come later, when the caller passes the fields to
 * InvalidContext.
 */
#include "feedback/form.h"

#include <fmt/core.h>

#include <utility>

#include "core/text.h"
#include "feedback/text_rules.h"
#include "http/message.h"

namespace steerd::feedback {
namespace {

using Refused = std::unexpected<api::ProblemResponse>;

Refused Invalid(std::string detail) {
  return Refused(
      api::ProblemAnswer(400, "validation_failed", "Validation failed", std::move(detail)));
}

Refused TooLarge() {
  return Refused(api::ProblemAnswer(413, "feedback_too_large", "Feedback too large",
                                    "feedback payload is too large"));
}

// The name of a "form-data" part; any other disposition gives none.
std::string NameOf(const api::MultipartPart& part) {
  std::string_view disposition = TrimSpace(part.headers.Get("Content-Disposition"));
  // Without a semicolon find gives npos and the whole value is taken as the type.
  std::string_view type = TrimSpace(disposition.substr(0, disposition.find(';')));
  if (ToLower(type) != "form-data") return {};
  return part.name;
}

// The order decides which field is reported when several are too long.
constexpr std::pair<std::string_view, size_t> kContextLimits[] = {
    {"reporterEmail", 320}, {"reporterEmployeeId", 100}, {"reporterRole", 30}, {"pagePath", 2048},
    {"pageTitle", 200},     {"uiLanguage", 10},          {"timezone", 100},    {"viewport", 40},
    {"userAgent", 1000},
};

}  // namespace

std::expected<Form, api::ProblemResponse> ReadForm(api::MultipartReader* reader) {
  if (reader == nullptr) return Invalid("multipart/form-data body is required");
  Form form;
  for (int count = 1;; ++count) {
    auto next = reader->NextPart();
    if (!next) {
      if (http::IsBodyTooLarge(next.error())) return TooLarge();
      return Invalid("multipart/form-data body could not be read");
    }
    // The end is tested before the count, so exactly 20 parts pass: the read after them has count
    // 21 but finds no part. A 21st part is refused.
    if (!*next) return form;
    if (count > kMaxParts) return Invalid("feedback contains too many multipart fields");
    api::MultipartPart& part = **next;
    const std::string name = NameOf(part);
    if (name == "screenshot") {
      if (part.data.size() > kScreenshotBytes) {
        return Refused(api::ProblemAnswer(
            413, "screenshot_too_large", "Screenshot too large",
            fmt::format("screenshot must be at most {} bytes", kScreenshotBytes)));
      }
      // An empty part counts as no screenshot; otherwise the data must begin with the three bytes
      // that open a JPEG file.
      if (!part.data.empty() && !part.data.starts_with("\xFF\xD8\xFF")) {
        return Invalid("the relayed screenshot is not a JPEG");
      }
      form.screenshot = std::move(part.data);
      continue;
    }
    // Parts without a usable name are skipped but still count towards kMaxParts.
    if (name.empty()) continue;
    // A message may take 4 * 10,000 + 12,000 = 52,000 bytes, any other text part 12,000.
    const size_t cap = name == "message" ? kMessagePartBytes : kTextPartBytes;
    if (part.data.size() > cap) return Invalid("feedback text field is too large");
    form.fields[name] = std::move(part.data);
  }
}

std::string InvalidContext(const std::map<std::string, std::string>& fields) {
  for (const auto& [name, limit] : kContextLimits) {
    auto it = fields.find(std::string(name));
    // Counts code points, not bytes: ten two-byte letters still fit a limit of 10. Absent fields
    // pass.
    if (it != fields.end() && CodePoints(it->second) > limit) {
      return fmt::format("{} must be at most {} characters", name, limit);
    }
  }
  return {};
}

}  // namespace steerd::feedback
