#pragma once

// The statements of the release rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "db/query_handle.h"
#include "db/release.h"

namespace steerd::db {

class ReleaseQueries {
 public:
  explicit ReleaseQueries(QueryHandle handle) : h_(std::move(handle)) {}

  Result<Release> CreateRelease(const Context& ctx, const CreateReleaseParams& arg);
  Result<std::vector<Release>> ListReleases(const Context& ctx, const ListReleasesParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
