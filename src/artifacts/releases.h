#pragma once

// The release records operators draft: an image reference on a channel.

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::artifacts {

class Releases {
 public:
  // The query object must outlive the service.
  explicit Releases(db::Queries& q) : q_(q) {}

  // Newest first, one page.
  Result<std::vector<db::Release>> List(const Context& ctx, int32_t limit, int32_t offset);
  // A new release in state "draft"; the image and channel are the caller's
  // to check.
  Result<db::Release> CreateDraft(const Context& ctx, const std::string& image_ref,
                                  const std::string& channel);

 private:
  db::Queries& q_;
};

}  // namespace steerd::artifacts
