#pragma once

// The statements of the control setting rows (see db/query_handle.h for the conventions).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/control_setting.h"
#include "db/models.h"
#include "db/query_handle.h"

namespace steerd::db {

class ControlSettingQueries {
 public:
  explicit ControlSettingQueries(QueryHandle handle) : h_(std::move(handle)) {}

  // Values of the secret-bearing keys are handed over and returned plain; at
  // rest they are sealed.
  Result<ControlSetting> GetControlSetting(const Context& ctx, const std::string& key);
  Result<ControlSetting> UpsertControlSetting(const Context& ctx,
                                              const UpsertControlSettingParams& arg);
  Result<ControlSetting> UpsertControlSettingFirstWriteWins(
      const Context& ctx, const UpsertControlSettingFirstWriteWinsParams& arg);

 private:
  QueryHandle h_;
};

}  // namespace steerd::db
