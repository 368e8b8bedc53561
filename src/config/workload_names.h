#pragma once

#include <string_view>

namespace steerd::config {

// Why a VYR_WORKLOAD_<name> variable is refused, or empty when the name is
// not one of the retired workload variables.
std::string_view RetiredWorkloadEnv(std::string_view name);

// Why a [workload_config] key is refused, or empty when steerd does not set
// that key of the tenant daemon's INI itself.
std::string_view ReservedWorkloadConfig(std::string_view key);

}  // namespace steerd::config
