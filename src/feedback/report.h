#pragma once

// An in-app feedback report as the issue creator receives it, and the
// creator's interface.

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace steerd::feedback {

struct Report {
  std::string Category;
  std::string Message;
  std::string ReporterEmail;
  std::string ReporterEmployeeID;
  std::string ReporterRole;
  std::string PagePath;
  std::string PageTitle;
  std::string UILanguage;
  std::string Timezone;
  std::string Viewport;
  std::string UserAgent;
  std::string Workspace;
  std::string Image;
  std::string Screenshot;  // JPEG bytes; empty: none
};

struct Receipt {
  int64_t IssueNumber = 0;
  bool ScreenshotAttached = false;
};

// Files a report somewhere operators read it.
class Creator {
 public:
  virtual ~Creator() = default;
  virtual Result<Receipt> Create(const Context& ctx, const Report& report) = 0;
};

}  // namespace steerd::feedback
