#pragma once

#include <string>
#include <string_view>

#include "auth/config.h"
#include "core/context.h"
#include "core/error.h"
#include "db/control_setting_queries.h"

namespace steerd::auth {

// The settings key of the operator session secret.
inline constexpr std::string_view kSessionSecretSetting = "auth.sessionSecret";

// The operator session secret, first write wins: the configured text
// (trimmed) or, when none is configured, 32 random bytes is stored under
// "auth.sessionSecret" unless a value is stored already; the stored value is
// what counts, so a changed configured secret has no effect once one is kept.
Result<std::string> LoadOrCreateControlSessionSecret(const Context& ctx,
                                                     db::ControlSettingQueries q,
                                                     std::string_view configured);

// LoadOrCreateControlSessionSecret over the settings statements, for
// ResolveAuthConfig.
SessionSecretLoader SessionSecretFromSettings(db::ControlSettingQueries q);

}  // namespace steerd::auth
