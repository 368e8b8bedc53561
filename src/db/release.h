#pragma once

// Records of the release statements: the release row and the parameter
// records (fields in placeholder order).

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of release.
struct Release {
  std::string ID;
  std::string ImageRef;
  std::string Channel;
  std::string State;
  int64_t CreatedAt = 0;
  std::optional<int64_t> PromotedAt;
  std::optional<std::string> HaltReason;

  bool operator==(const Release&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateReleaseParams = Release;

// The limit comes before the offset.
struct ListReleasesParams {
  int32_t Limit = 0;
  int32_t Offset = 0;
};

}  // namespace steerd::db
