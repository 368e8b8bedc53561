#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::cmd {

// The settings keys of the two token secrets.
inline constexpr std::string_view kFeedbackSecretSetting = "feedback.hmacSecret";
inline constexpr std::string_view kControlSecretSetting = "control.hmacSecret";

// Creates the settings table when it is missing (the migrations normally
// have made it already).
Status EnsureControlSettingTable(const Context& ctx, db::DBTX& db);

// A 32-byte token secret, first write wins: a random candidate is stored
// under the key unless a value is stored already, and the stored value is
// returned. A stored value that is not base64 of 32 bytes is refused, never
// replaced.
Result<std::string> LoadOrCreateSecret(const Context& ctx, db::Queries& q, std::string_view key);

}  // namespace steerd::cmd
