#pragma once

// How a tenant daemon judges the control plane's service token: HS256 with
// the tenant's access signing key, the control plane's subject, the "vyr"
// audience, not expired, a token id the call accepts and the claims it asks.

#include <string>
#include <string_view>
#include <vector>

namespace steerd::backuptest {

// Empty when the bearer token in the Authorization value is acceptable, else
// why not. key_hex: the access signing key as the control plane holds it.
std::string CheckServiceToken(std::string_view key_hex, std::string_view authorization,
                              const std::vector<std::string>& ids,
                              const std::vector<std::string>& claims);

}  // namespace steerd::backuptest
