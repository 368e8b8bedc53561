#pragma once

// The multipart form of a feedback relay and its rules.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/problem.h"
#include "api/streams.h"

namespace steerd::feedback {

inline constexpr size_t kScreenshotBytes = 5'242'880;
inline constexpr size_t kTextPartBytes = 12'000;
inline constexpr size_t kMessageChars = 10'000;
// The message may hold its 10,000 code points in any encoding: up to four
// bytes each, and blanks around them up to the cap of any other part.
inline constexpr size_t kMessagePartBytes = 4 * kMessageChars + kTextPartBytes;
inline constexpr int kMaxParts = 20;

struct Form {
  std::map<std::string, std::string> fields;
  std::string screenshot;  // empty: none
};

// The fields by name and the screenshot, or the problem answering the form.
// Later parts of a name replace earlier ones.
// A null reader is a request without a form.
std::expected<Form, api::ProblemResponse> ReadForm(api::MultipartReader* reader);

// The first context field (reporterEmail ... userAgent) longer than its
// limit, as "<field> must be at most <n> characters"; empty when all fit.
std::string InvalidContext(const std::map<std::string, std::string>& fields);

}  // namespace steerd::feedback
