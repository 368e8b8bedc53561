#pragma once

// Records of the setting statements: the setting row and the parameter
// records of the two upserts. Values are plain here; the values of the
// secret-bearing keys are sealed at rest.

#include <cstdint>
#include <string>

namespace steerd::db {

// One row of control_setting, with a secret-bearing value opened.
struct ControlSetting {
  std::string Key;
  std::string Value;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const ControlSetting&) const = default;
};

// The written rows hold every column, so they are the row itself.
using UpsertControlSettingParams = ControlSetting;
using UpsertControlSettingFirstWriteWinsParams = ControlSetting;

}  // namespace steerd::db
