#pragma once

// Files feedback reports as issues of a private forge repository.

#include "feedback/report.h"
#include "forge/issues.h"

namespace steerd::feedback {

class Forgejo final : public Creator {
 public:
  explicit Forgejo(forge::IssuesSettings settings) : settings_(std::move(settings)) {}

  // Checks the repository is private on every report, so a repository made
  // public later is never written to; a screenshot that cannot be attached
  // leaves the issue without it and is no failure.
  Result<Receipt> Create(const Context& ctx, const Report& report) override;

 private:
  forge::IssuesSettings settings_;
};

}  // namespace steerd::feedback
